-- Three million small arrays kept alive while as many short-lived ones are made.
local keep = {}
for i = 0, 2999999 do keep[i + 1] = {i, i + 1} end
local total = 0
for i = 0, 2999999 do
  local t = {i, 1}
  total = (total + t[2] + keep[i + 1][1]) & 0xFFFFFF
end
io.stderr:write("[", #keep, ", ", total, "]\n")
