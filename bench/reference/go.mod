module tolvexbench/reference

go 1.19
