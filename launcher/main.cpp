#include <cstdio>

int main(int, char **) {
  fputs("zavrelmedia: the launcher is not built yet\n", stderr);
  return 1;
}
