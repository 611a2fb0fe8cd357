// MapView: the search field's search. Local hits fill the menu at once under their
// header; SIMBAD's hits are appended under theirs when the reply comes.
#include "MapView.h"

#include "ObjectSearch.h"

#include "Assert.h"
#include "MainThread.h"

#include <QAction>
#include <QLineEdit>
#include <QMenu>

using namespace skychart;

// Only the search field's own action runs a search; from any other sender this just gives the
// field the focus, so the menu is rebuilt only from the field's text.
void MapView::searchAction(QObject *sender)
{
    SOFT_ASSERT(platform::isMainThread(), return);
    QLineEdit *field = objectSearch;
    if (!field || sender != field) {
        if (field && field->window())
            field->setFocus(Qt::OtherFocusReason);
        return;
    }
    const QString text = field->text();
    searchMenu->clear();
    searchMenu->addAction(QStringLiteral("-- LOCAL --"));
    for (const SearchHit &hit : localSearch(text, *m_objects)) {
        QAction *item = searchMenu->addAction(hit.title);
        item->setData(QVariant::fromValue(hit.entry));
        connect(item, &QAction::triggered, this, [this, item] { select(item); });
    }
    // Texts of one to three bytes stay local; longer ones also query SIMBAD, whose hits are
    // appended later under the second header. The QPointer lets that callback drop them if the
    // menu has been destroyed before the reply.
    if (text.toUtf8().size() > kLocalOnlyBytes) {
        searchMenu->addAction(QStringLiteral("-- SIMBAD --"));
        QPointer<QMenu> menu(searchMenu);
        m_search->query(text, field, [this, menu](const MapEntryPtr &entry) {
            if (!menu)
                return;
            QAction *item = menu->addAction(*entry->name);
            item->setData(QVariant::fromValue(entry));
            connect(item, &QAction::triggered, this, [this, item] { select(item); });
        });
    }
    searchMenu->setActiveAction(nullptr);
    searchMenu->popup(field->mapToGlobal(QPoint(30, 30)));
}
