/*
 * Builds the row from the NetworkCell form and makes its four widgets reachable as outlets.
 */
#include "NetworkCellView.h"

NetworkCellView::NetworkCellView(QWidget *parent) : QWidget(parent)
{
    m_ui.setupUi(this);
    imageView = m_ui.imageView;
    hostField = m_ui.hostField;
    portField = m_ui.portField;
    aliasField = m_ui.aliasField;
}
