// Views of Document: unloading a session's view and the view kept alive when
// the last session left.

#include "common/Log.hpp"
#include "kit/ChildSession.hpp"
#include "kit/Document.hpp"

void Document::onUnload(const ChildSession& session)
{
    Log::debug("Unloading view ", session.viewId, " of session [", session.getName(), "]");
}

void Document::destroyKeptView()
{
    if (keptViewId < 0)
        return;

    Log::debug("Destroying kept view ", keptViewId);
    keptViewId = -1;
}
