-- Integer loops: nested counting loops with arithmetic and comparisons.
local total = 0
for i = 0, 2999 do
  for j = 0, 9999 do
    total = (total + (i ~ j) * 3) & 0xFFFFFF
  end
end
io.stderr:write(total, "\n")
