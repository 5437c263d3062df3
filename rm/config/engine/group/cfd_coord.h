// Configuration coordination: before the domain is stopped or removed, or a node is stopped, each
// member asks the resource classes of its own monitoring daemon that declare a class action
// "configCoordination" or "configCoordinationAll" whether they accept. A class that refuses with
// a text makes the request fail with that text; the group then rejects the request.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/cu/cu_error.h"
#include "platform/cu/cu_types.h"
#include "platform/vk/vk_calls.h"

namespace configrm {

// Request kinds the classes are asked about.
enum CoordinationKind : uint32_t {
  kCoordStopDomain = 0,
  kCoordStopNode = 1,
  kCoordRemoveDomain = 2,
};

// One class that takes part: bit 0 it has "configCoordination", bit 1 "configCoordinationAll".
struct ClassWithAction {
  uint32_t flags = 0;
  uint32_t properties = 0;
  std::string className;
};

// The property bits that make a class take part (subdivided, globalized).
constexpr uint32_t kCoordinationClassMask = 0xA000;
// A subdivided class is asked by the local node's name and gets "configCoordination" always.
constexpr uint32_t kCoordinationSubdivided = 0x2000;

// The classes of this node's monitoring daemon that take part (those with one of the two class
// actions and a property bit of the mask). Throws (2632-056) when the daemon's class list cannot
// be read.
std::vector<ClassWithAction> getClassesWithAction();

// The action a class is asked ("configCoordinationAll" or "configCoordination"), or null when
// it is not asked: a class with only "configCoordination" is asked on the proposing node
// (extended) or when it is subdivided.
const char* coordinationActionFor(const ClassWithAction& c, unsigned extended);

// Turns one class's answer into accept (1) or reject (0). *error becomes the error to report, or
// stays null: an error answer, an invalid code (2632-055) or a rejection with a text (2632-054
// naming the class). A value without structured data accepts.
uint32_t coordinationAnswer(const char* className, const vk_errnum_t* answerError,
                            const qk_structured_data_t* first, cu_error_t** error);

// Asks the listed classes in turn. extended: this node proposed the request (then the classes
// with only "configCoordination" are asked too). 1 when every asked class accepted (also when no
// class is asked), 0 when one rejected without a text; throws otherwise.
int configCoordinationAction(const std::vector<ClassWithAction>& classes, const char* domainName,
                             unsigned extended, unsigned requestKind, const char* nodeName,
                             uint64_t nodeId, const char* localNodeName);

}  // namespace configrm
