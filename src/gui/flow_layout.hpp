// FlowLayout: a row of widgets that wraps onto further lines when the space is too narrow for
// one, so a button row never overlaps or cuts its labels and never forces its parent wider
// than its widest item. Items with a horizontally expanding size policy (an interpreter box)
// share what is left of their line, up to their preferred width.
#pragma once

#include <QLayout>
#include <QList>

namespace tarvik::gui {

class FlowLayout : public QLayout {
    Q_OBJECT
public:
    explicit FlowLayout(QWidget* parent = nullptr, int spacing = 6);
    ~FlowLayout() override;

    void addItem(QLayoutItem* item) override;
    int count() const override { return static_cast<int>(_items.size()); }
    QLayoutItem* itemAt(int index) const override { return _items.value(index); }
    QLayoutItem* takeAt(int index) override;
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize minimumSize() const override;
    QSize sizeHint() const override;
    void setGeometry(const QRect& rect) override;

    // How many lines the items took at the last layout.
    int lines() const { return _lines; }

private:
    // Lays the items out in rect (or only measures when apply is false); the height used.
    int _arrange(const QRect& rect, bool apply) const;

    QList<QLayoutItem*> _items;
    int _spacing;
    mutable int _lines = 0;
};

}  // namespace tarvik::gui
