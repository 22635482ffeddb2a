// A C++ program of a user: the header-only layer over the installed library,
// with the reason of a failed open from the diagnosis library.
#include <velmor/ldv.hpp>

#include <cstdio>

int main() {
  if (velmor::version().rfind("Orbenix Mini VELMOR LON Interface DLL Version 7.04", 0) != 0) return 1;
  std::error_code ec;
  std::string why;
  velmor::interface ni = velmor::interface::open("no-slash", ec, why);
  if (ni || ec != velmor::errc::open_failed || std::string(ec.category().name()) != "velmor") return 1;
  if (why.find("'no-slash' is not a device name") != 0) return 1;
  std::printf("consumer_cpp: ok (%s)\n", ec.message().c_str());
  return 0;
}
