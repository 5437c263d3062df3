// Message framing, labelled fields and the HBA records: exact bytes, round trips, and every
// malformed form the decoders must refuse without reading outside their input.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/qk/codec.h"
#include "platform/cu/cu_error.h"
#include "platform/sec/cas/cas_err.h"
#include "platform/sec/cas/cas_field.h"
#include "platform/sec/cas/cas_xdata.h"
#include "platform/sec/cas/hba_records.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The entry number and error id of the thread's current error package.
struct Pkg {
  int id = -1;
  int entry = -1;
  std::string text;
};
// Each test calls this right after the failing call, before anything else can touch the thread's
// error state. The number and id are copied straight from the package; the text is left empty when
// the message can't be formatted. The package and its text are released here, so the result owns
// nothing but its own string.
Pkg current() {
  Pkg p;
  cu_error_t* e = nullptr;
  cu_get_error_1(&e);
  p.id = e->cu_error_id;
  p.entry = e->cu_msg_num;
  char* t = nullptr;
  if (cu_get_errmsg_1(e, &t) == 0) p.text = t;
  cu_rel_errmsg_1(t);
  cu_rel_error_1(e);
  return p;
}

// The bytes are copied out and the buffer is then freed, so it must be one that the library
// filled. Never pass it the result of view(), whose bytes belong to a vector. Lengths have to be
// checked before this call.
Bytes take(cas_buf_t& b) {
  Bytes v(b.value, b.value + b.length);
  cas_buf_free(&b);
  return v;
}

// The buffer borrows the vector's storage: the vector must outlive it and must not be resized
// meanwhile, and the buffer must not be freed. Taking a non-const reference keeps temporaries from
// being passed.
cas_buf_t view(Bytes& v) { return cas_buf_t{uint32_t(v.size()), v.data()}; }

// A field is a 2-byte label, a 4-byte length and the value, all big-endian. field32(0xB0A2, 1)
// gives the ten bytes B0 A2 00 00 00 04 00 00 00 01.
Bytes field32(uint16_t label, uint32_t v) {
  qk::Writer w;
  w.be16(label);
  w.be32(4);
  w.be32(v);
  return w.take();
}
// The length counts exactly the bytes of s and no terminator is added. A caller that wants a NUL
// on the wire passes it with an explicit count, as in std::string("ab\0", 3), because building the
// string from the bare literal would stop at the NUL.
Bytes field_bytes(uint16_t label, const std::string& s) {
  qk::Writer w;
  w.be16(label);
  w.be32(uint32_t(s.size()));
  w.str(s);
  return w.take();
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// A label with no length word after it, which is the form the end labels such as 0xB0AF and 0xB0FF
// take.
Bytes label(uint16_t l) { return Bytes{uint8_t(l >> 8), uint8_t(l)}; }

// ---- framing ----------------------------------------------------------------------------------

TEST(CasXdata, MarshalWritesNineBigEndianWordsThenData) {
  // Nine words of 4 bytes make a 36-byte header, with the data length in the last word at offset
  // 32. With 3 data bytes the whole message is 39 bytes.
  uint8_t data[3] = {0xAA, 0xBB, 0xCC};
  cas_xdata_t h{cas_wire::kMagic, 1, CAS_SERVICE_HBA, HBA_REQ_AUTH, 7, {1, 2, 3}, 3, data};
  cas_buf_t b{};
  ASSERT_EQ(cas__marshal_xdata(&h, &b), 0);
  Bytes want = {0x64, 0x61, 0x66, 0x65, 0, 0, 0, 1, 'h', 'b', 'a',  's',  'a',
                'u',  't',  'h',  0,    0, 0, 7, 0, 0,   0,   1,    0,    0,
                0,    2,    0,    0,    0, 3, 0, 0, 0,   3,   0xAA, 0xBB, 0xCC};
  EXPECT_EQ(take(b), want);
}

TEST(CasXdata, UnmarshalRefusesBuffersThatDoNotHoldTheirHeaderOrData) {
  struct Case {
    const char* name;
    Bytes bytes;
    int rc;
    int entry;
  } cases[] = {
      {"ten bytes", Bytes(10, 0), 7, CASM_BAD_XDATA},
      {"35 bytes", Bytes(35, 0), 7, CASM_BAD_XDATA},
      {"data length beyond the bytes",
       [] {
         // The header is complete at 36 bytes, but its last word claims one data byte and none
         // follows.
         Bytes b(36, 0);
         qk::put_be32(b.data() + 32, 1);
         return b;
       }(),
       7, CASM_BAD_XDATA},
  };
  for (auto& c : cases) {
    cas_buf_t b = view(c.bytes);
    cas_xdata_t h{};
    EXPECT_EQ(cas__unmarshal_xdata(&b, &h), c.rc) << c.name;
    EXPECT_EQ(current().entry, c.entry) << c.name;
  }
  // An empty buffer is told apart from a short one: length 0 gives 4, while 10 or 35 bytes give 7.
  // A null buffer pointer returns 0, so a zero result alone does not show that a header was read.
  cas_buf_t empty{0, nullptr};
  cas_xdata_t h{};
  EXPECT_EQ(cas__unmarshal_xdata(&empty, &h), 4);
  EXPECT_EQ(cas__unmarshal_xdata(nullptr, &h), 0);
}

TEST(CasXdata, RoundTripKeepsEveryWordAndTheData) {
  uint8_t data[5] = {1, 2, 3, 4, 5};
  // The words differ from one another, so two swapped fields would show. Version 9 and the made-up
  // service and request also show that unmarshalling passes these words through without judging
  // them.
  cas_xdata_t h{cas_wire::kMagic, 9, 0x11223344, 0x55667788, 0x99, {0xA, 0xB, 0xC}, 5, data};
  cas_buf_t b{};
  ASSERT_EQ(cas__marshal_xdata(&h, &b), 0);
  cas_xdata_t back{};
  ASSERT_EQ(cas__unmarshal_xdata(&b, &back), 0);
  EXPECT_EQ(back.version, 9u);
  EXPECT_EQ(back.service, 0x11223344u);
  EXPECT_EQ(back.request, 0x55667788u);
  EXPECT_EQ(back.rc, 0x99u);
  EXPECT_EQ(back.reserved[2], 0xCu);
  ASSERT_EQ(back.datalen, 5u);
  EXPECT_EQ(0, std::memcmp(back.data, data, 5));
  cas__release_xdata(&back);
  cas_buf_free(&b);
}

// Owns both ends of a connected stream pair and closes them when the scope ends, also when an
// ASSERT returns from the test early.
struct SocketPair {
  int a = -1, b = -1;
  SocketPair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    a = fds[0];
    b = fds[1];
  }
  ~SocketPair() {
    if (a >= 0) close(a);
    if (b >= 0) close(b);
  }
};

TEST(CasXdata, SendAndReceiveCarryTheLengthWordAndTheBytes) {
  // The sizes cover a message with no data and a null pointer, a single byte, the size of a bare
  // header, and a length that may well take more than one read or write on the socket.
  for (uint32_t n : {0u, 1u, 36u, 70000u}) {
    SocketPair sp;
    Bytes payload(n);
    for (uint32_t i = 0; i < n; ++i) payload[i] = uint8_t(i * 7);
    cas_buf_t out{n, n ? payload.data() : nullptr};
    // The sender needs its own thread: 70000 bytes may not fit in the socket's buffers, and a send
    // on the test's thread would then wait for a reader that never starts.
    std::thread t([&] { EXPECT_EQ(cas__send_data(sp.a, &out), 0); });
    cas_buf_t in{};
    ASSERT_EQ(cas__receive_data(sp.b, &in), 0) << n;
    t.join();
    EXPECT_EQ(in.length, n);
    EXPECT_EQ(take(in), payload);
  }
}

// The length word is 4 bytes, so two bytes end inside it. In the second case it promises 10 bytes
// and 3 arrive. In the third nothing follows the word 0x10000001, yet the result is 7 and not 10,
// so the limit is tested before the data is read.
TEST(CasXdata, ReceiveFailsOnTruncationOversizeAndSilence) {
  struct Case {
    const char* name;
    Bytes sent;
    int rc;
    int entry;
  } cases[] = {
      {"closed inside the length word", {0, 0}, 10, CASM_READ_INTR},
      {"closed inside the message", {0, 0, 0, 10, 1, 2, 3}, 10, CASM_READ_INTR},
      {"length above the limit", {0x10, 0, 0, 1}, 7, CASM_BAD_XDATA},
  };
  for (auto& c : cases) {
    SocketPair sp;
    ASSERT_EQ(write(sp.a, c.sent.data(), c.sent.size()), ssize_t(c.sent.size()));
    // Closing the write side gives the reader an end of file after the queued bytes. Without it
    // the truncated cases would wait for the timeout and end with another error.
    shutdown(sp.a, SHUT_WR);
    cas_buf_t in{};
    EXPECT_EQ(cas__receive_data(sp.b, &in), c.rc) << c.name;
    EXPECT_EQ(current().entry, c.entry) << c.name;
    // A failed receive hands back no partly filled buffer, so there is nothing to free.
    EXPECT_EQ(in.value, nullptr);
  }
  // Here the peer stays open and sends nothing, so the timeout is what ends the call. The limit is
  // a global shared with the other tests, hence the short 50 ms value is put back afterwards.
  int saved = cas__io_timeout_ms;
  cas__io_timeout_ms = 50;
  SocketPair sp;
  cas_buf_t in{};
  EXPECT_EQ(cas__receive_data(sp.b, &in), 102);
  EXPECT_EQ(current().entry, CASM_TIMEOUT);
  cas__io_timeout_ms = saved;
}

// ---- labelled fields --------------------------------------------------------------------------

Bytes written(const std::function<int(cas_mbuf_t*)>& f) {
  cas_mbuf_t m{};
  // With grow set the writer allocates its own storage from a zeroed state. The bytes returned
  // include the field's label, which is why callers that read a field back start at offset 2.
  m.grow = 1;
  EXPECT_EQ(f(&m), 0);
  Bytes v(m.start, m.start + cas_mbuf_used(&m));
  cas_mbuf_free(&m);
  return v;
}

// The 64-bit writer takes the low word first and the high word second but puts the high word first
// on the wire. A text's length includes its NUL, so "abc" has length 4, while a null text is
// written as a field of length 0.
TEST(CasField, FieldsHaveTheirExactBytes) {
  struct Case {
    const char* name;
    std::function<int(cas_mbuf_t*)> write;
    Bytes want;
  } cases[] = {
      {"32-bit",
       [](cas_mbuf_t* m) { return cas__marshal_32int(0x0001, 5, m); },
       {0, 1, 0, 0, 0, 4, 0, 0, 0, 5}},
      {"64-bit high word first",
       [](cas_mbuf_t* m) { return cas__marshal_64int(0x0003, 0x55667788, 0x11223344, m); },
       {0, 3, 0, 0, 0, 8, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}},
      {"text",
       [](cas_mbuf_t* m) { return cas__marshal_string(0x0002, "abc", m); },
       {0, 2, 0, 0, 0, 4, 'a', 'b', 'c', 0}},
      {"absent text",
       [](cas_mbuf_t* m) { return cas__marshal_string(0x0002, nullptr, m); },
       {0, 2, 0, 0, 0, 0}},
      {"empty host list",
       [](cas_mbuf_t* m) {
         // An empty list is still written in full: its own label, a count field of 0 and the end
         // label, 2 + 10 + 2 = 14 bytes. The list's label has no length word after it; the end
         // label closes the list.
         cas_hostidlist_t l{0, nullptr};
         return cas__marshal_hostidlist(0xB0C4, &l, m);
       },
       {0xB0, 0xC4, 0xB0, 0xF1, 0, 0, 0, 4, 0, 0, 0, 0, 0xB0, 0xFF}},
      {"key without bytes writes nothing",
       [](cas_mbuf_t* m) {
         // A key of zero length succeeds without writing even its label, so a reader has to take
         // the field's absence as no key.
         hba_skey_t k{HBA_SKEY_TYPE_DES, 0, nullptr};
         return cas__marshal_seckey(0xB0B6, &k, m);
       },
       {}},
  };
  for (auto& c : cases) EXPECT_EQ(written(c.write), c.want) << c.name;
}

TEST(CasField, WriterWithoutGrowthRefusesWhatDoesNotFit) {
  // A 32-bit field takes 2 + 4 + 4 = 10 bytes, one more than the room here. The write is all or
  // nothing: the label and length would have fitted, but the used count stays 0.
  uint8_t room[9];
  cas_mbuf_t m{room, room, sizeof room, 0};
  EXPECT_EQ(cas__marshal_32int(1, 2, &m), 6);
  EXPECT_EQ(current().entry, CASM_ALLOC);
  EXPECT_EQ(cas_mbuf_used(&m), 0u);
}

TEST(CasField, IntegerReadersWantTheirLengthWord) {
  // The readers start at the length word, the label having been consumed before. A 32-bit reader
  // refuses a length of 8 even though the value would fit, and a 64-bit reader refuses 4. The last
  // input has the right length but only two of its four value bytes.
  Bytes eight = {0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 5};
  qk::Reader r(eight.data(), eight.size());
  uint32_t v = 0;
  EXPECT_EQ(cas__unmarshal_32int(r, &v), 4);
  EXPECT_EQ(current().entry, CASM_CORRUPT);
  Bytes four = {0, 0, 0, 4, 0, 0, 0, 9};
  qk::Reader r2(four.data(), four.size());
  uint64_t w = 0;
  EXPECT_EQ(cas__unmarshal_64int(r2, &w), 4);
  Bytes cut = {0, 0, 0, 4, 0, 0};
  qk::Reader r3(cut.data(), cut.size());
  EXPECT_EQ(cas__unmarshal_32int(r3, &v), 4);
}

TEST(CasField, TextsMustEndWithTheirOnlyNul) {
  // A value must have its single NUL as the last byte: one without a terminator and one with a NUL
  // in the middle are both refused. A value of no bytes is not an error; it succeeds with a null
  // text, which matches how an absent text is written.
  struct Case {
    Bytes value;
    int rc;
    const char* text;
  } cases[] = {
      {{'a', 'b', 0}, 0, "ab"},
      {{'a', 'b'}, 4, nullptr},
      {{'a', 0, 'b', 0}, 4, nullptr},
      {{}, 0, nullptr},
  };
  for (auto& c : cases) {
    qk::Writer w;
    w.be32(uint32_t(c.value.size()));
    w.bytes(c.value.data(), c.value.size());
    qk::Reader r(w.data(), w.size());
    uint32_t len = 99;
    char* t = nullptr;
    EXPECT_EQ(cas__unmarshal_string(r, &len, &t), c.rc);
    if (c.text) {
      ASSERT_NE(t, nullptr);
      EXPECT_STREQ(t, c.text);
      // The length handed back includes the NUL, so "ab" gives 3.
      EXPECT_EQ(len, std::strlen(c.text) + 1);
    } else {
      EXPECT_EQ(t, nullptr);
    }
    // The text is allocated for the caller, who frees it. It is null for the refused and empty
    // values, and freeing null does nothing.
    std::free(t);
  }
}

// The argument vector is gone once this returns, so callers rely on the package having its own
// argument array. The caller releases the package.
cu_error_t* package(std::vector<cu_error_arg_t> args) {
  cu_error_t* e = nullptr;
  EXPECT_EQ(cu_apkg_error_1(&e, 31, "0123456789abcdef0123456789abcdef0123456789", "qkcas.cat", 1,
                            55, "2651-130 text %1$s", args.data(), unsigned(args.size())),
            0);
  return e;
}

TEST(CasField, ErrorBlockRoundTripKeepsPackageAndArguments) {
  std::vector<cu_error_arg_t> args(6);
  args[0].cu_arg_type = CU_ERROR_ARG_INT;
  args[0].cu_arg_value.cu_arg_int = -7;
  args[1].cu_arg_type = CU_ERROR_ARG_LONG;
  args[1].cu_arg_value.cu_arg_long = 123456;
  args[2].cu_arg_type = CU_ERROR_ARG_LONG_LONG;
  args[2].cu_arg_value.cu_arg_long_long = 0x1122334455667788LL;
  args[3].cu_arg_type = CU_ERROR_ARG_DOUBLE;
  args[3].cu_arg_value.cu_arg_double = 2.5;
  args[4].cu_arg_type = CU_ERROR_ARG_CHAR_STR;
  args[4].cu_arg_value.cu_arg_char_str = const_cast<char*>("host.example");
  args[5].cu_arg_type = CU_ERROR_ARG_CHAR_STR;
  args[5].cu_arg_value.cu_arg_char_str = nullptr;
  cu_error_t* e = package(args);
  // The block must fit its own estimate: the reply marshaller sizes its buffer from it.
  cas_buf_t blk{};
  ASSERT_EQ(cas__encode_errblock(e, &blk), 0);
  EXPECT_LE(blk.length, cas__marshal_errblock_memcalc(e));
  cas_buf_free(&blk);
  Bytes f = written([&](cas_mbuf_t* m) { return cas__marshal_errblock(0xB0B5, e, m); });
  // Skips the 2-byte label, since the block reader starts at the length word.
  qk::Reader r(f.data() + 2, f.size() - 2);
  uint32_t blen = 0;
  cu_error_t* back = nullptr;
  ASSERT_EQ(cas__unmarshal_errblock(r, &blen, &back), 0);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->cu_error_id, 31);
  // Compared with the source package and not with the literal passed to package(), so whatever
  // form of the id was stored there is what must survive.
  EXPECT_STREQ(back->cu_qerb_id, e->cu_qerb_id);
  EXPECT_STREQ(back->cu_msg_cat, "qkcas.cat");
  EXPECT_EQ(back->cu_msg_set, 1);
  EXPECT_EQ(back->cu_msg_num, 55);
  EXPECT_STREQ(back->cu_msg_default, "2651-130 text %1$s");
  ASSERT_EQ(back->cu_arg_cnt, 6u);
  EXPECT_EQ(back->cu_args[0].cu_arg_value.cu_arg_int, -7);
  EXPECT_EQ(back->cu_args[1].cu_arg_type, CU_ERROR_ARG_LONG);
  EXPECT_EQ(back->cu_args[1].cu_arg_value.cu_arg_long, 123456);
  EXPECT_EQ(back->cu_args[2].cu_arg_value.cu_arg_long_long, 0x1122334455667788LL);
  EXPECT_EQ(back->cu_args[3].cu_arg_type, CU_ERROR_ARG_DOUBLE);
  // A double does not cross the wire with its value: 2.5 comes back as 0.0, but the argument keeps
  // its type and its place, so the arguments after it keep their numbers.
  EXPECT_EQ(back->cu_args[3].cu_arg_value.cu_arg_double, 0.0);
  EXPECT_STREQ(back->cu_args[4].cu_arg_value.cu_arg_char_str, "host.example");
  // A null string argument stays null and does not turn into an empty string.
  EXPECT_EQ(back->cu_args[5].cu_arg_value.cu_arg_char_str, nullptr);
  cu_rel_error_1(back);
  cu_rel_error_1(e);
}

TEST(CasField, ErrorBlockRefusesRepeatsStrayArgumentsAndHugeCounts) {
  // Three fields of 10 bytes that open each block below. An unknown label here is followed by an
  // integer field whose value, not its length word, says how many further bytes to skip: 3 passes
  // over the bytes 1, 2, 3, while 30 runs past the end and is refused. A count of 0x40000000 is
  // refused because a block of 40 bytes can't hold that many arguments.
  Bytes head = cat({field32(0xCEB1, 1), field32(0xCEB4, 1), field32(0xCEB5, 2)});
  struct Case {
    const char* name;
    Bytes inner;
    int rc;
    int entry;
  } cases[] = {
      {"repeated id", cat({head, field32(0xCEB1, 2)}), 4, CASM_REPEATED},
      {"argument before count", cat({head, field32(0xCEB8, 2)}), 4, CASM_TOO_MANY_ARGS},
      {"argument beyond count",
       cat({head, field32(0xCEB7, 1), field32(0xCEB8, 2), field32(0xCEB8, 3)}), 4,
       CASM_TOO_MANY_ARGS},
      {"label below the block", cat({head, field32(0xCEA1, 2)}), 4, CASM_CORRUPT},
      {"count the block cannot hold", cat({head, field32(0xCEB7, 0x40000000)}), 4, CASM_CORRUPT},
      {"unknown label skipped", cat({head, field32(0xCEF0, 3), Bytes{1, 2, 3}}), 0, 0},
      {"unknown label skipping past the end", cat({head, field32(0xCEF0, 30)}), 4, CASM_CORRUPT},
  };
  for (auto& c : cases) {
    qk::Writer w;
    w.be32(uint32_t(c.inner.size()));
    w.bytes(c.inner.data(), c.inner.size());
    qk::Reader r(w.data(), w.size());
    uint32_t blen = 0;
    cu_error_t* e = nullptr;
    EXPECT_EQ(cas__unmarshal_errblock(r, &blen, &e), c.rc) << c.name;
    if (c.rc) {
      EXPECT_EQ(current().entry, c.entry) << c.name;
      EXPECT_EQ(e, nullptr);
    }
    // On the refused blocks e is still null here, as checked above; only the accepted one hands
    // over a package.
    cu_rel_error_1(e);
  }
}

TEST(CasField, HostListRoundTripAndItsRefusals) {
  cas_hostid_t ents[2] = {{HBA_C_IDV_TYPE_IPADDR, 9, const_cast<char*>("10.1.2.3")},
                          {HBA_C_IDV_TYPE_HOSTNAME, 10, const_cast<char*>("node1.dom")}};
  cas_hostidlist_t l{2, ents};
  Bytes f = written([&](cas_mbuf_t* m) { return cas__marshal_hostidlist(0xB0E4, &l, m); });
  // The size calculation is exact for a host list once the 2 bytes of its label are added, whereas
  // for the error block and the key field it is checked only as an upper bound.
  EXPECT_EQ(f.size(), 2 + cas__marshal_hostidlist_memcalc(&l));
  qk::Reader r(f.data() + 2, f.size() - 2);
  cas_hostidlist_t back{};
  ASSERT_EQ(cas__unmarshal_hostidlist(r, &back), 0);
  ASSERT_EQ(back.count, 2u);
  EXPECT_STREQ(back.entries[0].text, "10.1.2.3");
  EXPECT_EQ(back.entries[0].type, 2u);
  EXPECT_EQ(back.entries[1].length, 10u);
  // The reader must consume the end label and stop right after it, because the next field of the
  // enclosing record starts there.
  EXPECT_EQ(r.left(), 0u);
  cas__release_hostidlist(&back, 0);

  // Each input starts at the first label inside the list. The end label is required even when the
  // count is 0, and a text needs a type field before it to open its entry. A type field beyond the
  // count gives 23, while the other refusals give 4. A count of 1000 in a 12-byte input is refused
  // because the entries can't be there.
  struct Case {
    const char* name;
    Bytes bytes;
    int rc;
    int entry;
  } cases[] = {
      {"repeated count", cat({field32(0xB0F1, 1), field32(0xB0F1, 1), label(0xB0FF)}), 4,
       CASM_REPEATED},
      {"type beyond count", cat({field32(0xB0F1, 0), field32(0xB0F2, 1), label(0xB0FF)}), 23,
       CASM_CORRUPT},
      {"text before any type",
       cat({field32(0xB0F1, 1), field_bytes(0xB0F3, std::string("a\0", 2)), label(0xB0FF)}), 4,
       CASM_CORRUPT},
      {"no end label", cat({field32(0xB0F1, 0)}), 4, CASM_CORRUPT},
      {"label below the list", cat({field32(0xB0F1, 0), field32(0xB0E1, 0)}), 4, CASM_CORRUPT},
      {"count larger than the input", cat({field32(0xB0F1, 1000), label(0xB0FF)}), 4, CASM_CORRUPT},
  };
  for (auto& c : cases) {
    qk::Reader rr(c.bytes.data(), c.bytes.size());
    cas_hostidlist_t out{};
    EXPECT_EQ(cas__unmarshal_hostidlist(rr, &out), c.rc) << c.name;
    EXPECT_EQ(current().entry, c.entry) << c.name;
    // A refused list leaves no entries behind, also when a valid count was read first, so the
    // caller has nothing to release.
    EXPECT_EQ(out.entries, nullptr) << c.name;
  }
}

TEST(CasField, KeyFieldRoundTripAndRepeats) {
  uint8_t kb[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  hba_skey_t k{HBA_SKEY_TYPE_DES, 8, kb};
  Bytes f = written([&](cas_mbuf_t* m) { return cas__marshal_seckey(0xB0B6, &k, m); });
  EXPECT_LE(f.size() - 2, cas__marshal_seckey_memcalc(&k) + cas_field::kHead);
  qk::Reader r(f.data() + 2, f.size() - 2);
  uint32_t klen = 0;
  hba_skey_t back{};
  ASSERT_EQ(cas__unmarshal_seckey(r, &klen, &back), 0);
  EXPECT_EQ(back.type, HBA_SKEY_TYPE_DES);
  EXPECT_EQ(klen, 8u);
  EXPECT_EQ(0, std::memcmp(back.value, kb, 8));
  cas__safe_free(back.value, back.length);

  // The first type field is valid, so the refusal comes from the second one, although both hold
  // the same value.
  Bytes inner = cat({field32(0xCEA1, 1), field32(0xCEA1, 1)});
  qk::Writer w;
  w.be32(uint32_t(inner.size()));
  w.bytes(inner.data(), inner.size());
  qk::Reader r2(w.data(), w.size());
  EXPECT_EQ(cas__unmarshal_seckey(r2, &klen, &back), 4);
  EXPECT_EQ(current().entry, CASM_REPEATED);
}

// ---- HBA records ------------------------------------------------------------------------------

Bytes request_bytes(const hba_request_t& q) {
  cas_buf_t b{};
  EXPECT_EQ(hba_marshal_request(&q, &b), 0);
  return take(b);
}

TEST(HbaRecords, RequestHasItsExactBytes) {
  hba_request_t q{};
  q.magic = HBA_REQUEST_MAGIC;
  q.version = 1;
  q.flags = SEC_F_NO_RESOLVE;
  // The text is stored with its NUL, so "ab" becomes a field of 3 bytes. The two fields left unset
  // are still written, each as a label with length 0.
  cas_buf_text(&q.tuser, "ab");
  Bytes got = request_bytes(q);
  Bytes want = cat({field32(0xB0A1, HBA_REQUEST_MAGIC), field32(0xB0A2, 1), field32(0xB0A3, 0x800),
                    field_bytes(0xB0A4, std::string("ab\0", 3)), field_bytes(0xB0A5, ""),
                    field_bytes(0xB0A6, ""), label(0xB0AF)});
  EXPECT_EQ(got, want);
  hba_release_request(&q);
}

TEST(HbaRecords, RequestParseRules) {
  // A request needs neither its end label nor its other fields to parse. Labels it does not know
  // are skipped by their length word, even one from another record, but 0x0000 and 0xB0A0, which
  // lie below its first label 0xB0A1, are refused. A repeat is refused even when the values agree.
  Bytes base = cat({field32(0xB0A1, HBA_REQUEST_MAGIC), field32(0xB0A2, 1)});
  struct Case {
    const char* name;
    Bytes bytes;
    int rc;
    int entry;
  } cases[] = {
      {"no end label", base, 0, 0},
      {"bytes after the end ignored", cat({base, label(0xB0AF), Bytes{0, 0, 0, 0, 9}}), 0, 0},
      {"unlisted label skipped", cat({base, field_bytes(0xB0A9, "xyz")}), 0, 0},
      {"another record's label skipped", cat({base, field32(0xB0C1, 1)}), 0, 0},
      {"label 0x0000", cat({base, field32(0x0000, 1)}), 4, CASM_CORRUPT},
      {"label 0xB0A0", cat({base, field32(0xB0A0, 1)}), 4, CASM_CORRUPT},
      {"same field twice with equal values", cat({base, field32(0xB0A2, 1)}), 4, CASM_REPEATED},
      {"field cut short", Bytes{0xB0, 0xA1, 0, 0, 0, 4, 0}, 4, CASM_CORRUPT},
      {"odd byte at the end", cat({base, Bytes{0xB0}}), 4, CASM_CORRUPT},
  };
  for (auto& c : cases) {
    cas_buf_t in = view(c.bytes);
    hba_request_t q{};
    EXPECT_EQ(hba_unmarshal_request(&in, &q), c.rc) << c.name;
    if (c.rc == 0) {
      EXPECT_EQ(q.magic, HBA_REQUEST_MAGIC) << c.name;
      EXPECT_EQ(q.version, 1u) << c.name;
    } else {
      EXPECT_EQ(current().entry, c.entry) << c.name;
    }
    // Called after success and failure alike, so a refused request must be left in a state that
    // can be released.
    hba_release_request(&q);
  }
  // The skipped field claims 40 bytes and one follows, so skipping has to check what is left
  // before it moves on.
  Bytes skip_past = cat({base, Bytes{0xB0, 0xA9, 0, 0, 0, 40, 1}});
  cas_buf_t in = view(skip_past);
  hba_request_t q{};
  EXPECT_EQ(hba_unmarshal_request(&in, &q), 4);
}

TEST(HbaRecords, RequestCheckRefusesMagicAndVersion) {
  // Creating a request parses the bytes and then checks magic and version. Both inputs parse well,
  // so the 23 comes from the checks, and the message text tells which of them failed.
  struct Case {
    uint32_t magic, version;
    const char* what;
  } cases[] = {{0x12345678, 1, "HBA__REQUEST_CHECK_MAGIC()"},
               {HBA_REQUEST_MAGIC, 2, "HBA__REQUEST_CHECK_VERSION()"}};
  for (auto& c : cases) {
    Bytes b = cat({field32(0xB0A1, c.magic), field32(0xB0A2, c.version), label(0xB0AF)});
    cas_buf_t in = view(b);
    hba_request_t q{};
    EXPECT_EQ(hba__request_create(&in, &q), 23);
    Pkg p = current();
    EXPECT_EQ(p.entry, CASM_DAEMON_INTERNAL);
    EXPECT_NE(p.text.find(c.what), std::string::npos) << p.text;
    // In the second case the bytes held the right magic, so a zero here shows that a refused
    // request is cleared, not left half filled.
    EXPECT_EQ(q.magic, 0u);
  }
  // An empty buffer gives the same code 23 but a different message entry, so the entry has to be
  // read to tell the two apart.
  cas_buf_t none{0, nullptr};
  hba_request_t q{};
  EXPECT_EQ(hba__request_create(&none, &q), 23);
  EXPECT_EQ(current().entry, CASM_DAEMON_BADPARM);
}

TEST(HbaRecords, ReplyRoundTripAndOptionalFields) {
  uint8_t kb[8] = {9, 8, 7, 6, 5, 4, 3, 2};
  hba_reply_t p{};
  p.magic = HBA_REPLY_MAGIC;
  p.version = 1;
  // A negative value, to show that the sign survives the trip through a 32-bit field.
  p.rc = -3;
  p.error = package({});
  cas_buf_copy(&p.creds, "creds", 5);
  cas_buf_text(&p.authid, "root@node2");
  p.skey = {HBA_SKEY_TYPE_DES, 8, nullptr};
  // The key bytes must come from the heap because releasing the reply frees them; pointing at the
  // local array would break that release.
  p.skey.value = static_cast<uint8_t*>(std::malloc(8));
  std::memcpy(p.skey.value, kb, 8);
  cas_buf_t b{};
  ASSERT_EQ(hba_marshal_reply(&p, &b), 0);
  EXPECT_LE(b.length, hba_marshal_reply_memcalc(&p));
  hba_reply_t back{};
  ASSERT_EQ(hba_unmarshal_reply(&b, &back), 0);
  EXPECT_EQ(back.rc, -3);
  ASSERT_NE(back.error, nullptr);
  EXPECT_EQ(back.error->cu_msg_num, 55);
  EXPECT_EQ(back.skey.length, 8u);
  EXPECT_EQ(0, std::memcmp(back.skey.value, kb, 8));
  EXPECT_EQ(back.creds.length, 5u);
  EXPECT_STREQ(cas_buf_str(&back.authid), "root@node2");
  hba_release_reply(&back);
  cas_buf_free(&b);
  hba_release_reply(&p);

  // No key bytes: no 0xB0B6 field at all; no package: 0xB0B5 with length 0.
  hba_reply_t bare{};
  bare.magic = HBA_REPLY_MAGIC;
  bare.version = 1;
  ASSERT_EQ(hba_marshal_reply(&bare, &b), 0);
  Bytes v = take(b);
  Bytes want = cat({field32(0xB0B1, HBA_REPLY_MAGIC), field32(0xB0B2, 1), field32(0xB0B3, 0),
                    field32(0xB0B4, 0), field_bytes(0xB0B5, ""), field_bytes(0xB0B7, ""),
                    field_bytes(0xB0B8, ""), label(0xB0BF)});
  EXPECT_EQ(v, want);
  cas_buf_t in = view(v);
  ASSERT_EQ(hba_unmarshal_reply(&in, &back), 0);
  // The same variable last held the DES key and the package of the first reply, so the zeros and
  // nulls here also show that nothing is carried over.
  EXPECT_EQ(back.skey.type, 0u);
  EXPECT_EQ(back.skey.length, 0u);
  EXPECT_EQ(back.skey.value, nullptr);
  EXPECT_EQ(back.error, nullptr);
  hba_release_reply(&back);
}

// The version decides the form of the two identities: version 1 holds a text, version 2 a list of
// typed entries. The caller releases the record.
hba_encdata_t sample_encdata(uint32_t version) {
  hba_encdata_t e{};
  e.magic = HBA_ENCDATA_MAGIC;
  e.version = version;
  e.timestamp = 1700000000;
  cas_buf_text(&e.user, "alice");
  if (version == 1) {
    cas_buf_text(&e.host.text, "node1.example");
    cas_buf_text(&e.target.text, "root@node2.example");
  } else {
    hba_ident_t src{}, tgt{};
    cas_hostid_t s[2] = {{2, 9, const_cast<char*>("10.0.0.1")},
                         {2, 10, const_cast<char*>("127.0.0.1")}};
    cas_hostidlist_t sl{2, s};
    cas_hostid_t t[1] = {{2, 14, const_cast<char*>("root@10.0.0.2")}};
    cas_hostidlist_t tl{1, t};
    src.list = &sl;
    tgt.list = &tl;
    hba__ident_copy(&src, &e.host);
    hba__ident_copy(&tgt, &e.target);
  }
  e.skey_type = HBA_SKEY_TYPE_DES;
  cas_buf_copy(&e.skey, "0123456789", 10);
  return e;
}

TEST(HbaRecords, EncdataAndCredsRoundTripInBothVersions) {
  for (uint32_t v : {1u, 2u}) {
    hba_encdata_t e = sample_encdata(v);
    cas_buf_t b{};
    ASSERT_EQ(hba_marshal_encdata(&e, &b), 0) << v;
    // The RSA transform leaves zero bytes after the end label.
    Bytes padded(b.value, b.value + b.length);
    // The reader has to stop at the end label. Reading on into the padding would take two zero
    // bytes as the label 0x0000.
    padded.resize(padded.size() + 11, 0);
    cas_buf_t in = view(padded);
    hba_encdata_t back{};
    ASSERT_EQ(hba_unmarshal_encdata(&in, &back), 0) << v;
    EXPECT_EQ(back.timestamp, 1700000000u);
    EXPECT_STREQ(cas_buf_str(&back.user), "alice");
    EXPECT_EQ(back.skey.length, 10u);
    if (v == 1) {
      EXPECT_STREQ(cas_buf_str(&back.target.text), "root@node2.example");
    } else {
      ASSERT_NE(back.host.list, nullptr);
      ASSERT_EQ(back.host.list->count, 2u);
      EXPECT_STREQ(back.host.list->entries[1].text, "127.0.0.1");
      ASSERT_EQ(back.target.list->count, 1u);
      EXPECT_STREQ(back.target.list->entries[0].text, "root@10.0.0.2");
    }
    hba_creds_t c{};
    c.magic = HBA_CREDS_MAGIC;
    c.version = v;
    c.idtype = v == 1 ? 0 : 2;
    hba__ident_copy(&e.host, &c.host);
    // The encoded bytes now belong to the credentials, and releasing c frees them. That is why b
    // has no cas_buf_free of its own in this loop.
    c.encdata = b;
    cas_buf_t cb{};
    ASSERT_EQ(hba_marshal_creds(&c, &cb), 0);
    hba_creds_t cback{};
    ASSERT_EQ(hba_unmarshal_creds(&cb, &cback), 0);
    EXPECT_EQ(cback.version, v);
    EXPECT_EQ(cback.encdata.length, c.encdata.length);
    hba_release_creds(&cback);
    hba_release_creds(&c);
    cas_buf_free(&cb);
    hba_release_encdata(&back);
    hba_release_encdata(&e);
  }
  hba_encdata_t bad = sample_encdata(1);
  // An unknown version has no identity form to write, so marshalling refuses it with 23. The
  // record was filled as version 1, and the version is put back below so that it is released in
  // the form it was built in.
  bad.version = 3;
  cas_buf_t b{};
  EXPECT_EQ(hba_marshal_encdata(&bad, &b), 23);
  EXPECT_EQ(current().entry, CASM_INTERNAL);
  bad.version = 1;
  hba_release_encdata(&bad);
}

TEST(HbaRecords, CredsAndEncdataNeedEveryField) {
  // The field 0xB0C3 is left out. Credentials need each of their fields, unlike a request, which
  // parses with just its magic and version.
  Bytes creds_without_type =
      cat({field32(0xB0C1, HBA_CREDS_MAGIC), field32(0xB0C2, 1),
           field_bytes(0xB0C4, std::string("h\0", 2)), field_bytes(0xB0C5, "x"), label(0xB0CF)});
  cas_buf_t in = view(creds_without_type);
  hba_creds_t c{};
  EXPECT_EQ(hba_unmarshal_creds(&in, &c), 4);
  EXPECT_EQ(current().entry, CASM_MISSING_FIELD);
  // The host text had been read before the gap was noticed, so a null here shows that the failed
  // record was released.
  EXPECT_EQ(c.host.text.value, nullptr);

  hba_encdata_t e = sample_encdata(1);
  cas_buf_t b{};
  ASSERT_EQ(hba_marshal_encdata(&e, &b), 0);
  Bytes v = take(b);
  // Cut the second filler (0xB0E9, empty: 6 bytes) out of the record.
  Bytes filler2 = field_bytes(0xB0E9, "");
  auto it = std::search(v.begin(), v.end(), filler2.begin(), filler2.end());
  ASSERT_NE(it, v.end());
  v.erase(it, it + 6);
  in = view(v);
  hba_encdata_t back{};
  // The field held no bytes, yet its absence is an error: presence is what counts, not content.
  EXPECT_EQ(hba_unmarshal_encdata(&in, &back), 4);
  EXPECT_EQ(current().entry, CASM_MISSING_FIELD);
  hba_release_encdata(&e);

  // An identity field before the version field has no form to be read in.
  Bytes early = cat({field32(0xB0C1, HBA_CREDS_MAGIC), field_bytes(0xB0C4, std::string("h\0", 2))});
  in = view(early);
  EXPECT_EQ(hba_unmarshal_creds(&in, &c), 4);
}

// No memory for an identity's list record: error 6, and the package's first insert names the
// record and, inside the encrypted data, which of its two identities it was.
TEST(HbaRecords, OutOfMemoryNamesTheRecordAndTheIdentity) {
  // Static because the hook is a plain function pointer: the lambda that becomes it can't capture,
  // but it may use a static local.
  static int allow;  // allocations that still succeed
  // Puts the real allocator back even when an ASSERT leaves the test early; otherwise later tests
  // would run with the failing one.
  struct Restore {
    ~Restore() { hba_list_calloc = std::calloc; }
  } restore;
  hba_list_calloc = [](size_t n, size_t size) -> void* {
    // With allow at 0 the first call fails; with 1 the first succeeds and the second fails. The
    // counter then goes below zero, so further calls fail as well.
    return allow-- > 0 ? std::calloc(n, size) : nullptr;
  };
  auto first_insert = [] {
    cu_error_t* e = nullptr;
    cu_get_error_1(&e);
    // The type is checked before the union is read as a string, and a package without a string in
    // first place gives an empty result, which then fails the comparison.
    std::string s = e->cu_arg_cnt && e->cu_args[0].cu_arg_type == CU_ERROR_ARG_CHAR_STR
                        ? e->cu_args[0].cu_arg_value.cu_arg_char_str
                        : "";
    EXPECT_EQ(e->cu_msg_num, CASM_ALLOC);
    cu_rel_error_1(e);
    return s;
  };
  hba_encdata_t e = sample_encdata(2);
  cas_buf_t eb{};
  ASSERT_EQ(hba_marshal_encdata(&e, &eb), 0);
  hba_creds_t c{};
  c.magic = HBA_CREDS_MAGIC;
  c.version = 2;
  c.idtype = 2;
  hba__ident_copy(&e.host, &c.host);
  c.encdata = eb;
  cas_buf_t cb{};
  ASSERT_EQ(hba_marshal_creds(&c, &cb), 0);

  struct {
    bool creds;
    int allow;
    const char* fn;
  } cases[] = {
      {true, 0, "hba_unmarshal_creds"},
      {false, 0, "hba_unmarshal_encdata(1)"},
      {false, 1, "hba_unmarshal_encdata(2)"},
  };
  for (const auto& k : cases) {
    allow = k.allow;
    int rc;
    if (k.creds) {
      hba_creds_t back{};
      rc = hba_unmarshal_creds(&cb, &back);
      EXPECT_EQ(back.host.list, nullptr) << "a failed record is released";
    } else {
      hba_encdata_t back{};
      rc = hba_unmarshal_encdata(&eb, &back);
      // With one allocation allowed, the first identity's list was built before the second failed,
      // so this shows that the part already read is freed too.
      EXPECT_EQ(back.host.list, nullptr) << "a failed record is released";
    }
    EXPECT_EQ(rc, 6) << k.fn;
    EXPECT_EQ(first_insert(), k.fn);
  }
  // Done by hand as well as by the guard, because the read that follows in this same test needs
  // working memory.
  hba_list_calloc = std::calloc;
  hba_creds_t back{};
  EXPECT_EQ(hba_unmarshal_creds(&cb, &back), 0) << "and with memory again it reads";
  hba_release_creds(&back);
  cas_buf_free(&cb);
  hba_release_creds(&c);  // and the encrypted data's bytes with it
  hba_release_encdata(&e);
}

TEST(HbaRecords, MarshallersAndUnmarshallersRefuseMissingArguments) {
  // A null record, a null output and a null input are each refused with 4 before any use. So is a
  // reply of zero bytes, in contrast to unmarshalling a null message buffer, which returns 0.
  cas_buf_t b{};
  EXPECT_EQ(hba_marshal_request(nullptr, &b), 4);
  EXPECT_EQ(current().entry, CASM_BADPARM);
  hba_request_t q{};
  EXPECT_EQ(hba_marshal_request(&q, nullptr), 4);
  EXPECT_EQ(hba_unmarshal_reply(nullptr, nullptr), 4);
  cas_buf_t empty{0, nullptr};
  hba_reply_t p{};
  EXPECT_EQ(hba_unmarshal_reply(&empty, &p), 4);
}

}  // namespace
