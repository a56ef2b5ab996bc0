// The tunnel client's desktop firewall rule list.
#include "internal.h"

#include <stdlib.h>

extern "C" {

// The firewall module owns the layout of the rule list; until it frees the rules'
// inner parts itself, the list is one heap block.
void ccc_fw_rules_free(ccc_fw_rules *rules) {
    if (!rules) return;
    free(rules);
}

} // extern "C"
