-- Hash insert and lookup with integer keys.
local h, n = {}, 0
for i = 0, 199999 do h[i * 7] = i; n = n + 1 end
local sum = 0
for round = 0, 4 do
  for i = 0, 199999 do sum = (sum + h[i * 7]) & 0xFFFFFFF end
end
io.stderr:write("[", n, ", ", sum, "]\n")
