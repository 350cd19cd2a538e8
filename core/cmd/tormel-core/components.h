#pragma once
// Turns the start-up configuration into the engine's component set: real, simulated, or real with
// simulated tunnels. Nothing else constructs components.
#include "config/config.h"
#include "engine/engine.h"

namespace tormel::core {

// Fills the component fields of opts (identity, settings and session are set by the caller); every
// file of the data folder goes through data.
Status buildComponents(const config::StartupConfig& cfg, const DataDir& data, const config::Getenv& env,
                       engine::Options& opts);

}  // namespace tormel::core
