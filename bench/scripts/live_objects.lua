-- Allocation with a million live objects: a linked list grown node by node and then walked.
local list = false
for i = 0, 999999 do list = {i, list} end
local count, sum = 0, 0
while list do
  count = count + 1
  sum = (sum + list[1]) & 0xFFFFFFF
  list = list[2]
end
io.stderr:write("[", count, ", ", sum, "]\n")
