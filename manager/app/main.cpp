#include <cstdio>
int main() { std::puts("Velmora Manager, ver 3.1.26.1"); return 0; }
