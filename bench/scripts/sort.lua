-- Array fill and read with a recursive quicksort over pseudo-random integers.
local seed = 42
local function random()
  seed = (seed * 1103515245 + 12345) & 0x7FFFFFFF
  return seed
end
local function quicksort(a, low, high)
  while low < high do
    local pivot, i, j = a[(low + high) >> 1], low, high
    while i <= j do
      while a[i] < pivot do i = i + 1 end
      while a[j] > pivot do j = j - 1 end
      if i <= j then
        a[i], a[j] = a[j], a[i]
        i = i + 1
        j = j - 1
      end
    end
    if j - low < high - i then
      quicksort(a, low, j)
      low = i
    else
      quicksort(a, i, high)
      high = j
    end
  end
end
local a = {}
for i = 0, 299999 do a[i] = random() end
quicksort(a, 0, 299999)
local check = 0
for i = 1, 299999 do if a[i - 1] > a[i] then check = -1 break end end
io.stderr:write("[", check, ", ", a[0], ", ", a[150000], ", ", a[299999], "]\n")
