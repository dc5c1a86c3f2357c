#include "entrydescription.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QAction>
#include <QKeySequence>
#include <QMenu>
#include <QPointer>
#include <QStyle>

namespace {

constexpr char Described[] = "kivvleDescribed";

// The menu the entry is in (the tray menu: an entry is in one).
QMenu *menuOf(const QAction *action)
{
    const QList<QObject *> owners = action->associatedObjects();
    for (QObject *owner : owners) {
        if (auto *menu = qobject_cast<QMenu *>(owner))
            return menu;
    }
    return nullptr;
}

// The entry's text as a screen reader says it: without the mnemonic mark,
// "&&" read as "&", as Qt's own menu item does.
QString spokenText(const QString &text, QChar *mnemonic)
{
    QString spoken;
    spoken.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text.at(i) == u'&' && i + 1 < text.size()) {
            ++i;
            if (text.at(i) != u'&' && mnemonic && mnemonic->isNull())
                *mnemonic = text.at(i);
        }
        spoken += text.at(i);
    }
    return spoken;
}

// Qt's menu item (QAccessibleMenuItem, private to Qt) with a description:
// the entry's tool tip. Drive entries have no submenu, hence no children.
class DescribedEntry final : public QAccessibleInterface, public QAccessibleActionInterface
{
public:
    explicit DescribedEntry(QAction *action) : m_action(action) {}

    bool isValid() const override { return m_action && menuOf(m_action); }
    QObject *object() const override { return m_action; }
    QWindow *window() const override
    {
        QMenu *menu = m_action ? menuOf(m_action) : nullptr;
        return menu ? menu->window()->windowHandle() : nullptr;
    }
    QAccessibleInterface *parent() const override
    {
        return m_action ? QAccessible::queryAccessibleInterface(menuOf(m_action)) : nullptr;
    }
    QAccessibleInterface *child(int) const override { return nullptr; }
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }

    QString text(QAccessible::Text t) const override
    {
        if (!m_action)
            return {};
        switch (t) {
        case QAccessible::Name:
            return spokenText(m_action->text(), nullptr);
        case QAccessible::Description:
        // UI Automation's help text; AT-SPI reads the description.
        case QAccessible::Help:
            return m_action->toolTip();
        case QAccessible::Accelerator: {
            if (!m_action->shortcut().isEmpty())
                return m_action->shortcut().toString();
            QChar mnemonic;
            spokenText(m_action->text(), &mnemonic);
            return mnemonic.isNull() ? QString()
                                     : QKeySequence(Qt::ALT).toString(QKeySequence::NativeText) + mnemonic;
        }
        default:
            return {};
        }
    }
    void setText(QAccessible::Text, const QString &) override {}
    QRect rect() const override
    {
        QMenu *menu = m_action ? menuOf(m_action) : nullptr;
        return menu ? menu->actionGeometry(m_action).translated(menu->mapToGlobal(QPoint(0, 0))) : QRect();
    }
    QAccessible::Role role() const override
    {
        return m_action && m_action->isSeparator() ? QAccessible::Separator : QAccessible::MenuItem;
    }
    QAccessible::State state() const override
    {
        QAccessible::State state;
        if (!m_action) {
            state.invalid = true;
            return state;
        }
        QMenu *menu = menuOf(m_action);
        if (menu && (!menu->testAttribute(Qt::WA_WState_Visible) || !m_action->isVisible()))
            state.invisible = true;
        if (menu && menu->activeAction() == m_action)
            state.focused = true;
        if (menu && menu->style()->styleHint(QStyle::SH_Menu_MouseTracking))
            state.hotTracked = true;
        if (m_action->isSeparator() || !m_action->isEnabled())
            state.disabled = true;
        state.checked = m_action->isChecked();
        state.checkable = m_action->isCheckable();
        return state;
    }
    void *interface_cast(QAccessible::InterfaceType type) override
    {
        return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface *>(this) : nullptr;
    }

    QStringList actionNames() const override
    {
        return m_action && !m_action->isSeparator() ? QStringList{pressAction()} : QStringList();
    }
    void doAction(const QString &actionName) override
    {
        if (m_action && m_action->isEnabled() && actionName == pressAction())
            m_action->trigger();
    }
    QStringList keyBindingsForAction(const QString &) const override { return {}; }

private:
    QPointer<QAction> m_action;
};

QAccessibleInterface *describedEntryFactory(const QString &className, QObject *object)
{
    auto *action = qobject_cast<QAction *>(object);
    if (className != u"QAction" || !action || !action->property(Described).toBool())
        return nullptr;
    return new DescribedEntry(action);
}

} // namespace

void DescribeEntry(QAction *entry)
{
    static const bool installed = [] {
        QAccessible::installFactory(describedEntryFactory);
        return true;
    }();
    Q_UNUSED(installed);
    entry->setProperty(Described, true);
}

void SetEntryDescription(QAction *entry, const QString &description)
{
    if (entry->toolTip() == description)
        return;
    entry->setToolTip(description);
    if (QAccessible::isActive()) {
        QAccessibleEvent changed(entry, QAccessible::DescriptionChanged);
        QAccessible::updateAccessibility(&changed);
    }
}
