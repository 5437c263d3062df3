/*
 * Checks the lookup of message texts in compiled-in tables and in gencat catalogs, the choice of a
 * catalog by locale, the rewriting of locale names, the preparation of the locale variables, and
 * errors packaged from a table. Catalog tests first make a TempRoot, and the catalogs they write
 * are looked up below it. The tests share process state: the environment, the global locale and
 * the current error. They therefore restore the variables they change, and clear the error where a
 * new one is expected.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/cu/cu_error.h"
#include "platform/cu/cu_msg.h"
#include "platform/cu/qk_cu_msgtbl.h"
#include "testing/temp_root.h"

namespace {

using qk::testing::TempRoot;

// Compiles a gencat source into the root's catalog directory of `locale`.
void make_catalog(const TempRoot& root, const std::string& locale, const std::string& name,
                  const std::string& source) {
  std::string dir = root("/usr/lib/nls/msg/" + locale);
  // The source lies beside the catalog, with ".src" added to its name. The ASSERT macros return
  // from this helper only, so the calling test goes on after a failure here and shows it in its
  // own checks.
  ASSERT_TRUE(qk::testing::write_file(dir + "/" + name + ".src", source));
  std::string cmd = "gencat '" + dir + "/" + name + "' '" + dir + "/" + name + ".src'";
  ASSERT_EQ(0, std::system(cmd.c_str()));
}

// Returns the id of the current error, or -1 when there is none. The id is read before the error
// is released.
int current_error_id() {
  cu_error_t* e = nullptr;
  EXPECT_EQ(0, cu_get_error_1(&e));
  int id = e ? e->cu_error_id : -1;
  cu_rel_error_1(e);
  return id;
}

TEST(MessageTable, DefaultsAndBadIds) {
  TempRoot root;  // no catalog files at all: every text is the compiled-in one
  const cu_msgtbl_t* t = &cu_msgset_cu_set;
  EXPECT_STREQ(t->texts[0], "Reserved: DO NOT USE!");
  EXPECT_STREQ(t->catalog, "qk_cu.cat");
  EXPECT_EQ(t->count, unsigned(cu_mesgcnt_cu_set));
  EXPECT_STREQ(cu_msg_text_1(t, CU_MSG_BADARG), "%1$s: the argument %2$s is not valid.\n");
  // Both sides of the valid range 1 to count - 1. Number 0 has a slot in the table, but a lookup
  // must answer with the bad-id text and not with the reserved one.
  for (int n : {0, -1, cu_mesgcnt_cu_set, 100000}) {
    EXPECT_STREQ(cu_msg_text_1(t, n), "Bad message id for message set cu_set") << n;
    EXPECT_STREQ(cu_msgtbl_default_1(t, n), cu_badid_cu_set) << n;
  }
  // (nl_catd)-1 is what a failed open returns, so callers may pass it on and get the compiled-in
  // text.
  EXPECT_STREQ(cu_msgtbl_get_1((nl_catd)-1, t, CU_MSG_NOMEM), t->texts[CU_MSG_NOMEM]);
}

TEST(MessageTable, StagedCatalogHoldsTheTableTexts) {
  TempRoot root;
  ASSERT_TRUE(qk::testing::install_stage(root.dir()));
  nl_catd cd = cu_catopen_1("C", "qk_cu.cat", 0);
  ASSERT_NE(cd, (nl_catd)-1) << "the build stages /usr/lib/nls/msg/C/qk_cu.cat";
  const cu_msgtbl_t* t = &cu_msgset_cu_set;
  // Starts at 1 because the generator writes no reserved slots to the catalog. For the same reason
  // the loop needs a table without gaps.
  for (int n = 1; n < cu_mesgcnt_cu_set; ++n) {
    // With a null default a missing message shows as null; passing the table text as the default
    // would hide it.
    const char* text = catgets(cd, t->set, n, nullptr);
    ASSERT_NE(text, nullptr) << n;
    EXPECT_STREQ(text, t->texts[n]) << n;
  }
  cu_catclose_1(cd);
}

TEST(Catalog, LocaleCandidatesAndFallback) {
  TempRoot root;
  // The three texts tell which candidate was taken. de_DE.UTF-8@euro loses its suffixes and finds
  // de_DE, de_AT finds only the language de, and fr_FR and the empty name end at C.
  make_catalog(root, "de_DE", "t.cat", "$quote \"\n$set 1\n1 \"deutsch\"\n");
  make_catalog(root, "de", "t.cat", "$quote \"\n$set 1\n1 \"sprache\"\n");
  make_catalog(root, "C", "t.cat", "$quote \"\n$set 1\n1 \"english\"\n");
  struct Case {
    const char* locale;
    const char* want;
  } cases[] = {
      {"de_DE", "deutsch"},           {"de_DE.UTF-8", "deutsch"}, {"de_DE.UTF-8@euro", "deutsch"},
      {"de_AT.ISO8859-1", "sprache"}, {"fr_FR.UTF-8", "english"}, {"", "english"},
      {"C.UTF-8", "english"},
  };
  for (const auto& c : cases) {
    nl_catd cd = cu_catopen_1(c.locale, "t.cat", 0);
    ASSERT_NE(cd, (nl_catd)-1) << c.locale;
    EXPECT_STREQ(cu_catgets_1(cd, 1, 1, "dflt"), c.want) << c.locale;
    // None of the catalogs holds message 2, so the default must come back even from an open
    // catalog.
    EXPECT_STREQ(cu_catgets_1(cd, 1, 2, "dflt"), "dflt") << c.locale;
    cu_catclose_1(cd);
  }

  // Without a locale, flag 0 takes LC_MESSAGES, else LANG, from the environment.
  const char* saved_lc = getenv("LC_MESSAGES");
  // Copied, because the pointer from getenv may not survive the setenv that follows.
  std::string keep_lc = saved_lc ? saved_lc : "";
  setenv("LC_MESSAGES", "de_DE.UTF-8", 1);
  nl_catd cd = cu_catopen_1(nullptr, "t.cat", 0);
  ASSERT_NE(cd, (nl_catd)-1);
  EXPECT_STREQ(cu_catgets_1(cd, 1, 1, "dflt"), "deutsch");
  cu_catclose_1(cd);
  if (saved_lc)
    setenv("LC_MESSAGES", keep_lc.c_str(), 1);
  else
    unsetenv("LC_MESSAGES");

  // Cleared so that the error and errno checked below can come only from this open.
  cu_clear_error_1();
  errno = 0;
  EXPECT_EQ(cu_catopen_1("C", "absent.cat", 0), (nl_catd)-1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(current_error_id(), CU_ENOENT);
}

TEST(Catalog, NamesThatLeaveTheCatalogDirectoryAreRefused) {
  TempRoot root;
  // A catalog that a path escape would reach.
  make_catalog(root, "C", "t.cat", "$quote \"\n$set 1\n1 \"ok\"\n");
  ASSERT_TRUE(qk::testing::write_file(root("/tmp/evil/t.cat"), "x"));
  // Puts a real catalog where the escape leads: four steps up from /usr/lib/nls/msg is the root,
  // so the path ends at /tmp/evil.cat. The open would succeed if the name were followed, and a
  // failure therefore shows the refusal itself.
  make_catalog(root, "../../../../tmp", "evil.cat", "$quote \"\n$set 1\n1 \"escaped\"\n");
  struct Case {
    const char* locale;
    const char* catalog;
  } cases[] = {
      {"../../../../tmp", "evil.cat"},
      {"..", "t.cat"},
      {"C/../C", "t.cat"},
      {"de_DE/x", "t.cat"},
      {"C", "../C/t.cat"},
      {"C", "sub/t.cat"},
      {"C", ".."},
      {"C", ""},
      {"C", nullptr},
      {"a..b", "t.cat"},
  };
  for (const auto& c : cases) {
    cu_clear_error_1();
    errno = 0;
    EXPECT_EQ(cu_catopen_1(c.locale, c.catalog, 0), (nl_catd)-1)
        << c.locale << " " << (c.catalog ? c.catalog : "(null)");
    // EINVAL, not ENOENT: the name is refused as such, not merely found to be absent.
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(current_error_id(), CU_EINVAL);
  }
  // The refusal is not a fallback to "C": a refused name from the environment is refused too.
  const char* saved = getenv("LC_MESSAGES");
  std::string keep = saved ? saved : "";
  setenv("LC_MESSAGES", "../../../../tmp", 1);
  EXPECT_EQ(cu_catopen_1(nullptr, "evil.cat", 0), (nl_catd)-1);
  if (saved)
    setenv("LC_MESSAGES", keep.c_str(), 1);
  else
    unsetenv("LC_MESSAGES");

  // Starts as a non-null value to show that the failing call itself sets the output to null.
  char* u = reinterpret_cast<char*>(1);
  EXPECT_EQ(CU_EINVAL, cu_get_utf8_locale_1("../x", &u));
  EXPECT_EQ(u, nullptr);
}

// The codeset is replaced or added while the part after "@" stays behind it: de_DE.ISO8859-15@euro
// becomes de_DE.UTF-8@euro.
TEST(Locale, Utf8Forms) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"en_US", "en_US.UTF-8"},
      {"en_US.ISO8859-1", "en_US.UTF-8"},
      {"de_DE@euro", "de_DE.UTF-8@euro"},
      {"de_DE.ISO8859-15@euro", "de_DE.UTF-8@euro"},
      {"C", "C.UTF-8"},
      {"POSIX", "C.UTF-8"},
      {"ja_JP.UTF-8", "ja_JP.UTF-8"},
  };
  for (const auto& c : cases) {
    char* u = nullptr;
    ASSERT_EQ(0, cu_get_utf8_locale_1(c.in, &u)) << c.in;
    EXPECT_STREQ(u, c.want) << c.in;
    cu_rel_utf8_locale_1(u);
  }
  // Refused are an empty name, one with nothing before the codeset, and one with a slash.
  for (const char* bad : {"", ".UTF-8", "x/y"}) {
    char* u = nullptr;
    EXPECT_EQ(CU_EINVAL, cu_get_utf8_locale_1(bad, &u)) << bad;
  }
  char* u = nullptr;
  EXPECT_EQ(CU_EINVAL, cu_get_utf8_locale_1(nullptr, &u));
}

// Keeps the four locale variables a test changes and puts them back, with the "C" locale, at
// the end of the test.
class KeptEnvironment {
 public:
  // Keeps a reference to the array, not a copy, so the array must outlive the object; the tests
  // pass static ones. The values are copied, since the tests overwrite them.
  explicit KeptEnvironment(const char* const (&names)[4]) : names_(names) {
    for (int i = 0; i < 4; ++i) {
      const char* v = getenv(names_[i]);
      // Tells an unset variable from an empty one, so that the destructor unsets the first and
      // sets the second to "".
      had_[i] = v != nullptr;
      saved_[i] = v ? v : "";
    }
  }
  ~KeptEnvironment() {
    for (int i = 0; i < 4; ++i) {
      if (had_[i])
        setenv(names_[i], saved_[i].c_str(), 1);
      else
        unsetenv(names_[i]);
    }
    // Sets plain "C" whatever the locale was before, so later tests start from a known one.
    setlocale(LC_ALL, "C");
  }

 private:
  const char* const (&names_)[4];
  std::string saved_[4];
  bool had_[4];
};

TEST(Locale, InfoAndPreparation) {
  // Each case sets some variables (the rest unset) and names what each must hold afterwards and
  // what the categories come out as: a path or a locale the machine lacks is replaced by "C",
  // also where another variable overrides it; a value the machine has stays.
  static const char* const names[] = {"LC_ALL", "LC_TIME", "LC_MESSAGES", "LANG"};
  struct Case {
    const char* what;
    const char* set[4];   // per name, null: unset
    const char* want[4];  // per name afterwards
    const char* time;     // LC_TIME's category afterwards
  } cases[] = {
      {"a path in one variable",
       {nullptr, "../../etc", nullptr, nullptr},
       {nullptr, "C", nullptr, nullptr},
       "C"},
      {"a locale the machine lacks",
       {nullptr, "xx_NO.UTF-8", nullptr, "C.UTF-8"},
       {nullptr, "C", nullptr, "C.UTF-8"},
       "C"},
      {"a valid one, as it is",
       {nullptr, nullptr, nullptr, "C.UTF-8"},
       {nullptr, nullptr, nullptr, "C.UTF-8"},
       "C.UTF-8"},
      {"an overridden variable is still checked",
       {"C.UTF-8", nullptr, nullptr, "xx_NO"},
       {"C.UTF-8", nullptr, nullptr, "C"},
       "C.UTF-8"},
      {"an overridden path too", {"C", nullptr, "a/b", nullptr}, {"C", nullptr, "C", nullptr}, "C"},
  };
  KeptEnvironment kept(names);
  // Both preparations check and replace alike; the one of the used categories leaves a category
  // no program here consults (LC_PAPER) as "C".
  for (bool every : {true, false}) {
    for (const Case& c : cases) {
      // Undoes the categories the previous case loaded, so that the check of LC_TIME sees the work
      // of this preparation alone.
      setlocale(LC_ALL, "C");
      for (int i = 0; i < 4; ++i) {
        if (c.set[i])
          setenv(names[i], c.set[i], 1);
        else
          unsetenv(names[i]);
      }
      EXPECT_EQ(0, every ? cu_prepare_locale_1() : cu_prepare_used_locale_1()) << c.what;
      for (int i = 0; i < 4; ++i) {
        const char* now = getenv(names[i]);
        if (c.want[i])
          EXPECT_STREQ(now, c.want[i]) << c.what << ": " << names[i];
        else
          EXPECT_EQ(now, nullptr) << c.what << ": " << names[i];
      }
      // A null name only queries the category and changes nothing.
      EXPECT_STREQ(setlocale(LC_TIME, nullptr), c.time) << c.what;
      if (!every) {
        // Holds even in the cases where LANG names C.UTF-8.
        EXPECT_STREQ(setlocale(LC_PAPER, nullptr), "C") << c.what;
      }
    }
  }
  cu_locale_info_t* info = nullptr;
  ASSERT_EQ(0, cu_get_locale_info_1(&info));
  // Follows from the last case of the loop, which leaves LC_ALL as "C". Adding a case at the end
  // can change what is expected here.
  EXPECT_STREQ(info->cu_lc_time, "C");
  EXPECT_STRNE(info->cu_codeset, "");
  EXPECT_NE(info->cu_lc_messages, nullptr);
  cu_rel_locale_info_1(info);
}

// The locale information is handed to peers and managers: the preparation of the used categories
// names every category as the full one does, also the two it may leave unloaded.
TEST(Locale, BothPreparationsNameTheCategoriesAlike) {
  static const char* const names[] = {"LC_ALL", "LC_COLLATE", "LC_MONETARY", "LANG"};
  struct Case {
    const char* what;
    const char* set[4];
    bool collate_loaded;  // after the used preparation
  } cases[] = {
      {"one locale for all", {nullptr, nullptr, nullptr, "C.UTF-8"}, false},
      {"LC_ALL over the rest", {"C.UTF-8", "xx_NO.UTF-8", nullptr, nullptr}, false},
      {"collation alone in a locale", {nullptr, "C.UTF-8", nullptr, nullptr}, true},
      {"money in a locale the machine lacks", {nullptr, nullptr, "xx_NO.UTF-8", "C.UTF-8"}, false},
      {"collation as POSIX", {nullptr, "POSIX", nullptr, "C.UTF-8"}, false},
  };
  KeptEnvironment kept(names);
  // Runs one of the two preparations from a plain "C" start and returns the seven reported names,
  // so that whole vectors can be compared.
  auto fields = [](bool every) {
    setlocale(LC_ALL, "C");
    EXPECT_EQ(0, every ? cu_prepare_locale_1() : cu_prepare_used_locale_1());
    cu_locale_info_t* info = nullptr;
    EXPECT_EQ(0, cu_get_locale_info_1(&info));
    std::vector<std::string> f;
    // EXPECT does not stop the test, so a failed call must not be followed through a null pointer.
    if (!info) return f;
    for (const char* v : {info->cu_codeset, info->cu_lc_ctype, info->cu_lc_collate,
                          info->cu_lc_time, info->cu_lc_numeric, info->cu_lc_monetary,
                          info->cu_lc_messages})
      f.push_back(v ? v : "(null)");
    cu_rel_locale_info_1(info);
    return f;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto set = [&] {
      for (int i = 0; i < 4; ++i) {
        if (c.set[i])
          setenv(names[i], c.set[i], 1);
        else
          unsetenv(names[i]);
      }
    };
    set();
    std::vector<std::string> full = fields(true);
    set();
    // The variables are set again just before this, because a preparation rewrites the ones it
    // rejects: xx_NO.UTF-8 would already be "C" and the two runs would not start alike.
    std::vector<std::string> used = fields(false);
    EXPECT_EQ(used, full);
    // Reads the category left by the used preparation, which must therefore run last. In the first
    // case the information names C.UTF-8 for collation while the loaded category is still "C".
    EXPECT_EQ(std::string(setlocale(LC_COLLATE, nullptr)) != "C", c.collate_loaded);
  }
}

TEST(TableErrors, PackagesTakeCatalogSetAndDefaultFromTheTable) {
  TempRoot root;
  // The call returns the code it was given, so a caller can set the error and return in one
  // statement.
  EXPECT_EQ(CU_EINVAL,
            cu_tbl_set_error_1(CU_EINVAL, nullptr, &cu_msgset_cu_set, CU_MSG_BADARG, "f", "x"));
  cu_error_t* e = nullptr;
  ASSERT_EQ(0, cu_get_error_1(&e));
  EXPECT_STREQ(e->cu_msg_cat, "qk_cu.cat");
  EXPECT_EQ(e->cu_msg_set, 1);
  EXPECT_EQ(e->cu_msg_num, CU_MSG_BADARG);
  char* text = nullptr;
  ASSERT_EQ(0, cu_get_errmsg_1(e, &text));
  // The root holds no catalog, so this is the table's own text with "f" and "x" put in for %1$s
  // and %2$s.
  EXPECT_STREQ(text, "f: the argument x is not valid.\n");
  cu_rel_errmsg_1(text);
  cu_rel_error_1(e);

  // An unknown number packages the bad-id text, which has no inserts.
  ASSERT_EQ(0, cu_tbl_pkg_error_1(&e, 1, nullptr, &cu_msgset_cu_set, 99));
  ASSERT_EQ(0, cu_get_errmsg_1(e, &text));
  EXPECT_STREQ(text, "Bad message id for message set cu_set");
  cu_rel_errmsg_1(text);
  cu_rel_error_1(e);
}

}  // namespace
