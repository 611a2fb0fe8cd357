// BonjourCellView: a row of the server table for a server found over Bonjour, made
// from BonjourCell.ui: whether it is connected, its name and its alias. Main thread.
#pragma once

#include "ui_BonjourCell.h"

#include <QPointer>
#include <QWidget>

class BonjourCellView : public QWidget
{
    Q_OBJECT
public:
    explicit BonjourCellView(QWidget *parent = nullptr);

    QPointer<widgets::StatusIcon> imageView;
    QPointer<QLabel> serviceField;
    QPointer<Field> aliasField;

private:
    Ui::BonjourCell m_ui;
};
