// The active version of a domain and whether its nodes run mixed installed versions.
#include <cstring>
#include <string>

#include "platform/rmf/base/cexception.h"
#include "rm/config/engine/cfd_nodeinfo.h"
#include "rm/config/engine/configrm.h"

namespace configrm {

using namespace talm_rmf;

int evalMixedVersions(const char* versionText, PeerDomainRcp* domain) {
  if (!versionText || !domain) return 0;
  int mixed = 0;
  // Taken before the try block, so each later path, normal or throwing, pairs it with one
  // relVerUpd.
  RMVerUpd* u = domain->getVerUpd();
  try {
    RMTree* tree = u->getTree();
    RMBaseTable* t = nullptr;
    try {
      t = tree->openServerTable("/ZOV/PeerNode/Resources", SR_MODE_READ);
    } catch (...) {
      // No node table: no node with another version.
    }
    if (t) {
      try {
        for (unsigned i = 0, n = t->getRowCount(); i < n && !mixed; ++i) {
          qk_value_t v;
          t->getRowValuesV(i, 1, "TALMVersion", &v);
          // A node without a version text does not count.
          if (v.ptr_char && *v.ptr_char && std::strcmp(v.ptr_char, versionText) != 0) mixed = 1;
          cu_free_value_1(QK_CHAR_PTR, &v);
        }
      } catch (...) {
        // The table is closed before the rethrow reaches the outer handler, which then releases
        // the updater that supplied the tree.
        tree->closeTable(t);
        throw;
      }
      tree->closeTable(t);
    }
  } catch (...) {
    domain->relVerUpd();
    throw;
  }
  domain->relVerUpd();
  return mixed;
}

void updMixedVersions(PeerDomainRcp* domain) {
  unsigned mixed = unsigned(evalMixedVersions(domain->getTALMActiveVersion(), domain));
  if (mixed != domain->getMixedVersions()) domain->setMixedVersions(mixed);
}

void PeerDomainRcp::setMixedVersions(unsigned value) {
  mixedVersions_ = uint8_t(value ? 1 : 0);
  qk_value_t v{};
  v.val_uint32 = mixedVersions_;
  RMColumn col[] = {{"MixedVersions", QK_UINT32, v}};
  getRccp()->getResourceTable()->setValuesByKey(getResourceHandle(), col, 1);
}

// Null text keeps the stored version but clears the mixed flag. MixedVersions stands first in cols
// so that a column count of 1 writes it alone.
void PeerDomainRcp::setTALMActiveVersion(const char* text) {
  if (text) {
    activeVersion_ = text;
    activeVersionNum_ = cvtVersionToNumeric(text);
  }
  mixedVersions_ = uint8_t(text ? evalMixedVersions(text, this) : 0);
  qk_value_t m{}, t{};
  m.val_uint32 = mixedVersions_;
  t.ptr_char = const_cast<char*>(activeVersion_.c_str());
  RMColumn cols[] = {{"MixedVersions", QK_UINT32, m}, {"TALMActiveVersion", QK_CHAR_PTR, t}};
  getRccp()->getResourceTable()->setValuesByKey(getResourceHandle(), cols, text ? 2 : 1);
}

void PeerDomainRcp::prepNewTALMVerLcl(unsigned newVersion) {
  constexpr unsigned kNodeInfoVersion = 0x02030100;  // 2.3.1.0
  // True only when the change crosses the threshold: 0x02020000 to 0x02030100 writes the file,
  // 0x02030100 to anything later does not. It must run before setTALMActiveVersion replaces
  // activeVersionNum_.
  if (newVersion >= kNodeInfoVersion && activeVersionNum_ < kNodeInfoVersion)
    genSecNodeFile(static_cast<PeerDomainRccp*>(getRccp()));
}

}  // namespace configrm
