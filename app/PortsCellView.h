// PortsCellView: one row of the device port table, made from PortsCell.ui: the state of
// the device's port property, the device's name and an editable list of its ports.
// Main thread.
#pragma once

#include "ui_PortsCell.h"

#include <QPointer>
#include <QWidget>

class PortsCellView : public QWidget
{
    Q_OBJECT
public:
    explicit PortsCellView(QWidget *parent = nullptr);

    QPointer<widgets::StatusIcon> imageView;
    QPointer<widgets::ElidedLabel> textField;
    QPointer<QComboBox> comboBox;

private:
    Ui::PortsCell m_ui;
};
