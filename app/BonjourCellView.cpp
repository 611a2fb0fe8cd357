/*
 * Builds the row from its form and exposes three of its widgets.
 */
#include "BonjourCellView.h"

BonjourCellView::BonjourCellView(QWidget *parent) : QWidget(parent)
{
    m_ui.setupUi(this);
    imageView = m_ui.imageView;
    serviceField = m_ui.serviceField;
    aliasField = m_ui.aliasField;
}
