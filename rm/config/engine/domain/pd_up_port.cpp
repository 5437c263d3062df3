// The domain's port up to the engine: the one connected, or the empty one before the engine
// connects its own.
#include "rm/config/engine/domain/pd_up_port.h"

namespace configrm {

namespace {
const DomainUpPort kUnconnected = {};
const DomainUpPort* upPort = &kUnconnected;
}  // namespace

void connectDomainUp(const DomainUpPort* port) { upPort = port ? port : &kUnconnected; }
const DomainUpPort& domainUp() { return *upPort; }

}  // namespace configrm
