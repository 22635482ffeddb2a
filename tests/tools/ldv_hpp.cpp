// The C++ layer <velmor/ldv.hpp>: its error category, the UTF-8 <-> UTF-16
// conversion of device names, and an interface object that closes itself,
// against a simulated SLTA/2 adapter in this process.
#include <velmor/ldv.hpp>
#include <vplat/hooks.h>

#include <gtest/gtest.h>

#include <type_traits>

#include "sim/slta_adapter.h"

namespace {

// Checks the wrapper from the outside in: ownership rules at compile time, then error codes and
// text conversion as pure functions, then a full session over a simulated adapter. The session
// shares one error_code across its opens and relies on handle 0 being free when it starts and
// after its inner scope ends.
static_assert(!std::is_copy_constructible_v<velmor::interface>);
static_assert(std::is_nothrow_move_constructible_v<velmor::interface>);

TEST(LdvHpp, ErrorCodesCarryTheLibrarysCodesAndMessages) {
  const std::error_code ec = velmor::errc::device_error;
  EXPECT_STREQ(ec.category().name(), "velmor");
  EXPECT_EQ(ec.value(), LDV_DEVICE_ERROR);
  EXPECT_EQ(velmor::result(LDV_NO_MESSAGE), velmor::errc::no_message);
  // Success is the zero code, which converts to false; hence EXPECT_FALSE around a call means that
  // it succeeded.
  EXPECT_FALSE(velmor::result(LDV_OK));
  EXPECT_EQ(velmor::result(LDV_NOT_OPEN).message(), "the interface is not open");
  EXPECT_EQ(velmor::result(42).message(), "unknown result code 42");
}

TEST(LdvHpp, Utf8AndUtf16ConvertBothWaysAndReplaceMalformedInput) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
  };
  // Covers UTF-8 sequences of one to four bytes. The four-byte one needs a surrogate pair: 0x1F600
  // - 0x10000 = 0xF600, giving D83D DE00.
  const Case both[] = {{"SLTA/1", u"SLTA/1"}, {"MIP/\xC3\xA9t\xC3\xA9", u"MIP/\u00E9t\u00E9"},
                       {"\xE2\x82\xAC", u"\u20AC"}, {"\xF0\x9F\x98\x80", u"\U0001F600"}, {"", u""}};
  for (const auto& c : both) {
    EXPECT_EQ(velmor::to_utf16(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(velmor::to_utf8(c.utf16), c.utf8) << c.utf8;
  }
  // A stray byte, a cut sequence, an overlong '/', an encoded surrogate and a sequence broken by
  // 'x'. Each malformed run yields one U+FFFD, not one per byte, and the 'x' survives.
  const Case bad[] = {{"\xFF", u"\uFFFD"},           {"a\xC3", u"a\uFFFD"},  {"\xC0\xAF", u"\uFFFD"},
                      {"\xED\xA0\x80", u"\uFFFD"}, {"\xE2\x82x", u"\uFFFDx"}};
  for (const auto& c : bad) EXPECT_EQ(velmor::to_utf16(c.utf8), c.utf16);
  // A high surrogate without its low half becomes EF BF BD, the UTF-8 form of U+FFFD.
  EXPECT_EQ(velmor::to_utf8(std::u16string(1, u'\xD800') + u"x"), "\xEF\xBF\xBDx");
}

TEST(LdvHpp, InterfaceWritesReadsAndClosesItself) {
  sim::SltaAdapter adapter;
  ASSERT_TRUE(adapter.Start());
  // Must come before the open, which finds the adapter's pseudo-terminal as COM11.
  PlatSetComPort(11, adapter.SlavePath().c_str());
  std::error_code ec;
  {
    velmor::interface ni = velmor::interface::open("SLTA/11", ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_TRUE(ni);
    EXPECT_EQ(ni.handle(), 0);
    velmor::neuron_id id{};
    EXPECT_FALSE(ni.get_neuron_id(id));
    EXPECT_EQ(id, (velmor::neuron_id{0x05, 0x01, 0x23, 0x45, 0x67, 0x89}));
    EXPECT_NE(ni.description().find(" : Serial SLTA/2 protocol"), std::string::npos);

    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_FALSE(ni.set_event(event));
    // Length byte 2 plus the two header bytes makes 4 bytes in all, one more than small can hold.
    const std::uint8_t msg[] = {0x70, 0x02, 0x55, 0x66};
    ASSERT_FALSE(ni.write(msg));
    ASSERT_EQ(WaitForSingleObject(event, 5000), WAIT_OBJECT_0);
    std::uint8_t small[3];
    // Starts at 99 so that the 0 expected below proves the failed read set it.
    std::size_t n = 99;
    EXPECT_EQ(ni.read(small, n), velmor::errc::no_message);  // too small: stays waiting
    EXPECT_EQ(n, 0u);
    std::array<std::uint8_t, 300> buf{};
    ASSERT_FALSE(ni.read(buf, n));
    EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + static_cast<long>(n)),
              std::vector<std::uint8_t>(msg, msg + 4));

    // A second open of handle 0 reports the library's own code.
    velmor::interface again = velmor::interface::open("SLTA/11", ec);
    EXPECT_EQ(ec, velmor::errc::already_open);
    EXPECT_FALSE(again);

    // Moving hands the handle over; the moved-from object owns nothing.
    velmor::interface moved = std::move(ni);
    EXPECT_FALSE(ni);
    EXPECT_EQ(ni.write(msg), velmor::errc::not_open);
    EXPECT_TRUE(moved);
    // Unregistered while handle 0 is still open through moved, and before the event is closed, so
    // the library is not left with a dead event handle.
    ldv_registerevent(0, nullptr);
    CloseHandle(event);
  }
  // Destroyed: handle 0 is closed and opens again.
  EXPECT_EQ(ldv_close(0), LDV_NOT_OPEN);
  // No '/' between kind and port number, so the name is refused; ec changes from the earlier
  // already_open.
  auto bad = velmor::interface::open("SLTA11", ec);
  EXPECT_EQ(ec, velmor::errc::open_failed);
  PlatSetComPort(11, nullptr);
}

}  // namespace
