// A program outside the project that uses quirel as its users do: from an
// installed copy, through find_package(quirel CONFIG) or pkg-config.
#include <cstdio>

#include <quirel/quirel.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: consumer FILE\n");
    return 2;
  }
  quirel::Quirel ini;
  if (quirel::Error error = ini.LoadFile(argv[1])) {
    std::fprintf(stderr, "consumer: %s\n", error.message().c_str());
    return 1;
  }
  // RE2 does the filtering: a link without it would not get here.
  for (const std::string& name : ini.GetNames("^domain<.+>$")) {
    std::printf("%s: %s.%s\n", name.c_str(), ini.GetString(name, "prefix").c_str(),
                ini.GetString(name, "domain").c_str());
  }
  std::printf("token: %s\n", ini.GetString("common", "token").c_str());
  return 0;
}
