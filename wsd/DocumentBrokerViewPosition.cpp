// Where a document's views are: the position a leaving view leaves for the
// next one. Broker thread.

#include "wsd/ClientSession.hpp"
#include "wsd/DocumentBroker.hpp"

namespace
{
DocumentBroker::ViewPosition::Rect toViewRect(const ClientSession::Rect& rect)
{
    return {rect.left, rect.top, rect.right, rect.bottom};
}
} // namespace

void DocumentBroker::rememberViewPosition(const ClientSession& session)
{
    ViewPosition position;
    position.part = session.getClientSelectedPart();
    position.zoom = session.getClientZoomPercent();
    position.editMode = session.getClientEditMode().value_or(false);
    position.area = toViewRect(session.getVisibleArea());
    position.cursor = toViewRect(session.getClientCursor());
    position.selectionStart = toViewRect(session.getClientSelectionStart());
    position.selectionEnd = toViewRect(session.getClientSelectionEnd());
    position.cellAddress = session.getCellAddress();
    rememberViewPosition(position);
}
