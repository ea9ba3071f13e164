-- A hash of a million integer keys looked up in a loop.
local h, n = {}, 0
for i = 0, 999999 do h[i * 7] = i; n = n + 1 end
local sum = 0
for round = 1, 3 do
  for i = 0, 999999 do sum = (sum + h[i * 7]) & 0xFFFFFFF end
end
io.stderr:write("[", n, ", ", sum, "]\n")
