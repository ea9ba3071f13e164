-- A table of a million consecutive integer keys looked up in a loop (Lua keeps them in its array part).
local h, n = {}, 0
for i = 0, 999999 do h[i] = i; n = n + 1 end
local sum = 0
for round = 1, 3 do
  for i = 0, 999999 do sum = (sum + h[i]) & 0xFFFFFFF end
end
io.stderr:write("[", n, ", ", sum, "]\n")
