-- A large hash with string keys made by concatenation, each looked up three times.
local h, n = {}, 0
for i = 0, 299999 do h["key:" .. i] = i; n = n + 1 end
local sum = 0
for round = 1, 3 do
  for i = 0, 299999 do sum = (sum + h["key:" .. i]) & 0xFFFFFFF end
end
io.stderr:write("[", n, ", ", sum, "]\n")
