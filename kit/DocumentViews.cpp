// Views of Document: unloading a session's view.

#include "common/Log.hpp"
#include "kit/ChildSession.hpp"
#include "kit/Document.hpp"

void Document::onUnload(const ChildSession& session)
{
    Log::debug("Unloading view ", session.viewId, " of session [", session.getName(), "]");
}
