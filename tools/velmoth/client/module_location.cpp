/*
 * Chooses the module path used when none is given and words that choice for the help text. Both
 * functions depend on VELMOTH_MODULE_FROM_BIN, so a change to the search order has to be made in
 * both.
 */
#include "client/module_location.h"

#include "output/file_io.h"
#include "host/module_host.h"

namespace velmoth_tool {

std::string DefaultModuleLocation() {
#ifdef VELMOTH_MODULE_FROM_BIN
    const std::string installed =
        velmoth_host::ExecutableDirectory() + VELMOTH_MODULE_FROM_BIN + velmoth_host::DefaultModuleName();
    if (StatPath(installed).exists) return installed;
#endif
    return velmoth_host::DefaultModulePath();
}

std::string DefaultModuleText() {
    std::string name = velmoth_host::DefaultModuleName();
#ifdef VELMOTH_MODULE_FROM_BIN
    return std::string(VELMOTH_MODULE_FROM_BIN) + name + " from this program's folder, else " + name +
           " beside it";
#else
    return name + " beside this program";
#endif
}

}  // namespace velmoth_tool
