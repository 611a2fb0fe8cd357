// NetworkCellView: a row of the server table for a server the user connects by host
// and port, made from NetworkCell.ui: whether it is connected, host, port and alias.
// Main thread.
#pragma once

#include "ui_NetworkCell.h"

#include <QPointer>
#include <QWidget>

class NetworkCellView : public QWidget
{
    Q_OBJECT
public:
    explicit NetworkCellView(QWidget *parent = nullptr);

    QPointer<widgets::StatusIcon> imageView;
    QPointer<Field> hostField;
    QPointer<Field> portField;
    QPointer<Field> aliasField;

private:
    Ui::NetworkCell m_ui;
};
