-- Float arithmetic: a damped spring integrated step by step.
local x, v, dt, energy = 1.0, 0.0, 0.001, 0.0
for i = 0, 2999999 do
  local a = (0.0 - x) - v * 0.01
  v = v + a * dt
  x = x + v * dt
  energy = energy + x * x
end
io.stderr:write(math.floor(energy), "\n")
