// A C++ program of a user: the header-only layer over the installed library.
#include <velmor/ldv.hpp>

#include <cstdio>

int main() {
  if (velmor::version().rfind("Orbenix Mini VELMOR LON Interface DLL Version 7.04", 0) != 0) return 1;
  std::error_code ec;
  velmor::interface ni = velmor::interface::open("no-slash", ec);
  if (ni || ec != velmor::errc::open_failed || std::string(ec.category().name()) != "velmor") return 1;
  std::printf("consumer_cpp: ok (%s)\n", ec.message().c_str());
  return 0;
}
