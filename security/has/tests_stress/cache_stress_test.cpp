// Many threads reading the trusted host list through one cache while another process-level
// writer keeps changing the file. Built and run in every build; the thread sanitizer build
// runs it with race detection (label "tsan").
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "security/has/tests/has_fixture.h"

namespace {

using namespace has_test;

class CacheStress : public HasTest {};

TEST_F(CacheStress, SixteenReadersOneWriter) {
  constexpr int kHosts = 8;
  std::string initial;
  for (int h = 0; h < kHosts; ++h)
    initial += record("host" + std::to_string(h), 0x2001, ids(16, uint8_t(h * 16)));
  make_thl(initial);
  sec_thlcache_s cache;
  ASSERT_EQ(sec_init_thl_cache(&cache), 0);

  std::atomic<bool> stop{false};
  std::atomic<long> lookups{0}, bad{0};
  // Writer: rewrites hosts with identifiers whose first byte names the host and whose second
  // counts the version, so readers can tell a whole token from a torn one.
  std::thread writer([&] {
    for (int round = 1; !stop.load(); ++round) {
      int h = round % kHosts;
      Bytes id = ids(16, uint8_t(h * 16));
      id[1] = uint8_t(round);
      sec_buffer_s* t = nullptr;
      if (sec_create_host_token("w", 16, id.data(), 0x2001, &t) != 0) bad++;
      std::string host = "host" + std::to_string(h);
      if (sec_store_host_token(host.c_str(), t) != 0) bad++;
      sec_release_host_token(&t);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 16; ++r) {
    readers.emplace_back([&, r] {
      for (int i = 0; !stop.load(); ++i) {
        int h = (r + i) % kHosts;
        std::string host = (i % 2 ? "HOST" : "host") + std::to_string(h);
        sec_buffer_s* t = nullptr;
        int rc = sec_get_host_token_from_cache(host.c_str(), &cache, &t);
        if (rc != 0 || !t || t->length != 24 ||
            static_cast<uint8_t*>(t->value)[8] != uint8_t(h * 16)) {
          bad++;
        } else {
          // The rest of the identifier is the original pattern.
          const uint8_t* k = static_cast<uint8_t*>(t->value) + 8;
          for (int j = 2; j < 16; ++j)
            if (k[j] != uint8_t(h * 16 + j)) bad++;
        }
        sec_release_host_token(&t);
        lookups++;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  stop = true;
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(lookups.load(), 1000);
  sec_destroy_thl_cache(&cache);
}

}  // namespace
