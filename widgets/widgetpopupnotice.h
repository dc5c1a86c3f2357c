#pragma once

#include <QWidget>

#include <memory>

namespace Ui {
class WidgetPopupNotice;
}

/// Small frameless, always-on-top notice with a warning icon, a heading,
/// a round close button and a word-wrapped message.
class WidgetPopupNotice : public QWidget
{
    Q_OBJECT

public:
    explicit WidgetPopupNotice(QWidget *parent = nullptr);
    ~WidgetPopupNotice() override;

    /// Shows \a text in the message area below the heading.
    void SetMessage(const QString &text);

private:
    std::unique_ptr<Ui::WidgetPopupNotice> ui;
};
