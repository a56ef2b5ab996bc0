// A table over a controller's list of records. The controller answers the row
// count and each cell by the column's identifier, as the rule windows' data
// sources do; reload() makes the view ask again.
#pragma once

#include <QAbstractTableModel>
#include <QList>
#include <QString>

#include <functional>

class QTableView;

namespace sentrel {

class RecordTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    struct Column {
        QString identifier;
        QString title;
    };
    using RowCount = std::function<int()>;
    using Cell = std::function<QVariant(const QString &identifier, int row)>;

    RecordTableModel(QList<Column> columns, RowCount rowCount, Cell cell, QObject *parent = nullptr);

    void reload();
    QString identifier(int column) const;

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    QList<Column> columns_;
    RowCount rowCount_;
    Cell cell_;
};

// Sets up a view for whole-row single selection over model.
void showRecords(QTableView *view, RecordTableModel *model);
// The selected row of view, -1 when none is selected.
int selectedRow(const QTableView *view);

} // namespace sentrel
