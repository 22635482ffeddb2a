// Fuzz target: REGEDIT4 text loaded into the platform's registry, then every
// key it made walked through the registry calls, then the registry reset.
#include <vplat/testing.h>

#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  PlatRegistryLoadText(text.c_str());
  // Breadth first over all roots, with a bound so that a deep input stays fast.
  std::vector<HKEY> open = {HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE, HKEY_USERS};
  for (std::size_t i = 0; i < open.size(); ++i) {
    RegQueryValueExW(open[i], nullptr, nullptr, nullptr, nullptr, nullptr);
    for (DWORD k = 0;; ++k) {
      char16_t name[256];
      DWORD cch = 256;
      if (RegEnumKeyExW(open[i], k, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      HKEY sub;
      if (open.size() < 2000 && RegOpenKeyExW(open[i], name, 0, 0, &sub) == ERROR_SUCCESS) open.push_back(sub);
    }
  }
  for (std::size_t i = 4; i < open.size(); ++i) RegCloseKey(open[i]);
  PlatRegistryReset();
  return 0;
}
