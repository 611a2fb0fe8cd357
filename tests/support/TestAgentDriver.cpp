// TestAgentDriver.cpp: the test scripting agent as a library driver named like the
// local scripting agent's driver, so a test can let the script editor load it as the
// drivers list would. Built into the test drivers' folder only, never installed.
#include "TestScriptingAgent.h"

namespace {

TestScriptingAgent *g_agent = nullptr;

ostrax_result load(ostrax_driver_entry *)
{
    if (!g_agent)
        g_agent = new TestScriptingAgent("Scripting Agent"); // lives as long as the process
    g_agent->addScript("Hello", "log('hello');\n");
    return g_agent->attach() ? OSTRAX_OK : OSTRAX_FAILED;
}

ostrax_result unload(ostrax_driver_entry *)
{
    if (g_agent)
        g_agent->detach();
    return OSTRAX_OK;
}

const ostrax_driver_descriptor g_descriptor = {
    OSTRAX_DRIVER_ABI, OSTRAX_VERSION, "ostrax_agent_scripting", "Scripting agent (test)", "1.0", load, unload,
};

} // namespace

extern "C" OSTRAX_API const ostrax_driver_descriptor *ostrax_driver_descriptor_v1(void)
{
    return &g_descriptor;
}
