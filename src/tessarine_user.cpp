// Entry point of tessarine-user, the tool that provisions API users.
#include "users/provision.h"

int main(int argc, char** argv) {
  return users::UserToolMain(argc, argv);
}
