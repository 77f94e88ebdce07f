#include <cstdio>
int main() { std::puts("bv-collector: not built yet"); return 1; }
