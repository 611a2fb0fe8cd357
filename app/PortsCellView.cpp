/*
 * Builds the row from the PortsCell form and makes its three widgets reachable as outlets.
 */
#include "PortsCellView.h"

PortsCellView::PortsCellView(QWidget *parent) : QWidget(parent)
{
    m_ui.setupUi(this);
    imageView = m_ui.imageView;
    textField = m_ui.textField;
    comboBox = m_ui.comboBox;
}
