// The peer address book's lines: what the writer produces the reader takes back, and what the
// reader skips.
#include "platform/prm/prm_nodes.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "common/qk/path.h"
#include "testing/temp_root.h"

namespace {

// Gives the address in network byte order, the form NodeLine::ipv4 and the bind output use, so
// results compare directly.
uint32_t ip(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

// Takes one book through write_nodes_file, the raw text on disk and parse_line, so a change of
// format on either side shows up. The last entry uses 65535, the highest port the reader accepts.
TEST(PrmNodes, WrittenBookReadsBackLineByLine) {
  qk::testing::TempRoot root;
  std::vector<qk::prm::NodeLine> book = {{qk::prm::peer_domain_address(1), ip("198.18.1.1"), 657},
                                         {qk::prm::peer_domain_address(2), ip("198.18.1.2"), 657},
                                         {2047, ip("10.0.0.7"), 65535}};
  std::string path = qk::prm::nodes_file("d0c0ffee");
  ASSERT_EQ(path, root("/var/qk/d0c0ffee/cfg/qk_prm.nodes"));
  // write_nodes_file does not create directories, so the parent must exist before the call.
  ASSERT_EQ(qk::make_dirs(root("/var/qk/d0c0ffee/cfg"), 0755), 0);
  ASSERT_TRUE(qk::prm::write_nodes_file(path, book));
  std::string text = qk::testing::read_file(path);
  EXPECT_EQ(text, "1 198.18.1.1 657\n2 198.18.1.2 657\n2047 10.0.0.7 65535\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode, leaving the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_NE(::access((path + ".new").c_str(), F_OK), 0) << "no temporary file left";

  std::vector<qk::prm::NodeLine> back;
  size_t start = 0;
  // Each entry ends in a newline, so the search finds every line, and substr passes it on without
  // the newline. Text after the last newline would not be visited.
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    qk::prm::NodeLine n;
    uint32_t bind = 0;
    ASSERT_EQ(qk::prm::parse_line(text.substr(start, end - start), &n, &bind),
              qk::prm::LineKind::kNode);
    back.push_back(n);
  }
  // Fatal on a mismatch, because the loop below indexes both vectors by the size of book.
  ASSERT_EQ(back.size(), book.size());
  for (size_t i = 0; i < book.size(); ++i) {
    EXPECT_EQ(back[i].node, book[i].node);
    EXPECT_EQ(back[i].ipv4, book[i].ipv4);
    EXPECT_EQ(back[i].port, book[i].port);
  }
  // A directory that cannot take the file: false, the old book stays.
  EXPECT_FALSE(qk::prm::write_nodes_file(root("/var/qk/none/cfg/qk_prm.nodes"), book));
  // The empty path is what nodes_file returns for an id it refuses; it fails before a file is
  // opened.
  EXPECT_FALSE(qk::prm::write_nodes_file("", book));
}

// Each row pairs a line with the kind and values expected from it. Skipped rows sit at the edges
// of the checks: ports 0 and 65536 lie just outside the range, and 4294967296 is one more than a
// 32-bit node address can hold.
TEST(PrmNodes, LinesTheReaderTakesOrSkips) {
  struct Case {
    const char* line;
    qk::prm::LineKind kind;
    uint32_t node;
    const char* address;
    uint16_t port;
  } cases[] = {
      {"3 198.18.1.3 657", qk::prm::LineKind::kNode, 3, "198.18.1.3", 657},
      {"0x10000002 10.1.1.2 12 # management node", qk::prm::LineKind::kNode, 0x10000002, "10.1.1.2",
       12},
      {"bind 198.18.1.1", qk::prm::LineKind::kBind, 0, "198.18.1.1", 0},
      {"# 1 198.18.1.1 657", qk::prm::LineKind::kNone, 0, nullptr, 0},
      {"", qk::prm::LineKind::kNone, 0, nullptr, 0},
      {"1 198.18.1.1 0", qk::prm::LineKind::kNone, 0, nullptr, 0},
      {"1 198.18.1.1 65536", qk::prm::LineKind::kNone, 0, nullptr, 0},
      {"1 fe80::1 657", qk::prm::LineKind::kNone, 0, nullptr, 0},
      {"1 198.18.1.1", qk::prm::LineKind::kNone, 0, nullptr, 0},
      {"n1 198.18.1.1 657", qk::prm::LineKind::kNone, 0, nullptr, 0},
      {"1x 198.18.1.1 657", qk::prm::LineKind::kNone, 0, nullptr, 0},
      {"4294967296 198.18.1.1 657", qk::prm::LineKind::kNone, 0, nullptr, 0},
      {"bind nowhere", qk::prm::LineKind::kNone, 0, nullptr, 0},
  };
  for (const Case& c : cases) {
    // Adds the input line to a failure message, since all rows share the same assertions.
    SCOPED_TRACE(c.line);
    qk::prm::NodeLine n;
    uint32_t bind = 0;
    ASSERT_EQ(qk::prm::parse_line(c.line, &n, &bind), c.kind);
    // Only the fields belonging to the kind are compared; a kNone row has a null address, which
    // must not reach ip().
    if (c.kind == qk::prm::LineKind::kNode) {
      EXPECT_EQ(n.node, c.node);
      EXPECT_EQ(n.ipv4, ip(c.address));
      EXPECT_EQ(n.port, c.port);
    } else if (c.kind == qk::prm::LineKind::kBind) {
      EXPECT_EQ(bind, ip(c.address));
    }
  }
}

TEST(PrmNodes, DomainIdsThatAreNotPlainNamesHaveNoFile) {
  qk::testing::TempRoot root;
  EXPECT_EQ(qk::prm::nodes_file(""), root("/var/qk/cfg/qk_prm.nodes"));
  // "a/b" and "../cfg" are refused for their slash, the two dot names by direct comparison.
  for (const char* id : {"..", ".", "a/b", "../cfg"}) EXPECT_EQ(qk::prm::nodes_file(id), "") << id;
}

}  // namespace
