-- Dynamic calls through function values.
local function add(x, y) return x + y end
local function sub(x, y) return x - y end
local ops = {[0] = add, [1] = sub}
local x = 0
for i = 0, 2999999 do
  local f = ops[i & 1]
  x = f(x, i & 7)
end
io.stderr:write(x, "\n")
