// The daemon's client of the cluster engine's configuration service (libcfg): reload of the
// engine configuration across the ring and the engine's view of each node's links. Only used
// inside a node, against the engine that the daemon itself started.
#pragma once

#include <cstdint>
#include <string>

namespace ts {

constexpr int kEngineLinks = 8;

struct NodeLinks {
  bool reachable = false;
  bool connected[kEngineLinks] = {};  // enabled and connected, per link
};

class Engine {
 public:
  Engine() = default;
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Opens the connection; false while the engine does not answer yet.
  bool connect();
  bool connected() const { return open_; }
  void close();
  // Asks every engine of the ring to re-read its configuration file. False with `error`.
  bool reload(std::string& error);
  // The engine's view of `node`'s links. False when the engine has no such node (or the
  // connection broke: then connected() is false afterwards).
  bool nodeLinks(int node, NodeLinks& out);

 private:
  uint64_t handle_ = 0;
  bool open_ = false;
};

}  // namespace ts
