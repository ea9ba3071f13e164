-- Allocation: binary trees built and walked, most of them garbage soon after.
local function make(depth)
  if depth == 0 then return {0, 0} end
  return {make(depth - 1), make(depth - 1)}
end
local function check(tree)
  if tree[1] == 0 then return 1 end
  return 1 + check(tree[1]) + check(tree[2])
end
local long_lived = make(16)
local total = 0
for depth = 4, 16, 4 do
  local iterations = 1 << (20 - depth)
  for i = 1, iterations do total = total + check(make(depth)) end
end
io.stderr:write("[", total, ", ", check(long_lived), "]\n")
