// Entry point: everything happens in the app library.
#include "app/main.h"

int main(int argc, char** argv) {
  return app::Main(argc, argv);
}
