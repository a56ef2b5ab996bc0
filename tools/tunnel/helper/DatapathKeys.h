// The ESP side of a tunnel configuration: its algorithm pair and the two
// associations its SPIs and keys describe. Checked before anything of a
// configuration is applied, so that a name or key length the datapath cannot
// use refuses the whole configuration.
#pragma once

#include <memory>
#include <string>

#include "tunnel/esp/Association.h"
#include "tunnel/helper/TunnelConfig.h"

namespace sentrel::tunnel {

// False with the reason (naming the algorithm or key refused) in *why.
bool checkDatapathKeys(const TunnelConfig &config, std::string *why);

struct DatapathKeys {
    esp::EspSuite suite;
    std::unique_ptr<esp::Association> outbound; // enc-spi, the enc-* keys
    std::unique_ptr<esp::Association> inbound;  // dec-spi, the dec-* keys
};

// The keys are the configuration's bytes in the order the text carries them.
bool makeDatapathKeys(const TunnelConfig &config, DatapathKeys *out, std::string *why);

} // namespace sentrel::tunnel
