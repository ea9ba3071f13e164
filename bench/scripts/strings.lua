-- String building: many short strings made by concatenation, and their lengths.
local total = 0
for i = 0, 299999 do
  local s = "item " .. i .. ": " .. (i * 3)
  total = total + #s
end
io.stderr:write(total, "\n")
