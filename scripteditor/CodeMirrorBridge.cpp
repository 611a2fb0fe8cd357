/*
 * Turns each call the page makes into the messageReceived signal.
 */
#include "CodeMirrorBridge.h"

void CodeMirrorBridge::post(const QString &name, const QVariant &body)
{
    emit messageReceived(name, body);
}
