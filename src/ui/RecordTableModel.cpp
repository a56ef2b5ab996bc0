/*
 * Adapts the controller callbacks given at construction to Qt's table model. Row count and cells
 * are fetched on demand and none are stored here, so the records those callbacks read must outlive
 * the model. showRecords sets a view up for it, and selectedRow reads back the one selected row.
 */
#include "ui/RecordTableModel.h"

#include <QHeaderView>
#include <QItemSelectionModel>
#include <QTableView>

namespace sentrel {

RecordTableModel::RecordTableModel(QList<Column> columns, RowCount rowCount, Cell cell, QObject *parent)
    : QAbstractTableModel(parent), columns_(std::move(columns)), rowCount_(std::move(rowCount)),
      cell_(std::move(cell)) {}

void RecordTableModel::reload() {
    // Nothing changes between the two calls. The reset only makes attached views drop their cached
    // rows and selection, then ask rowCount and data again.
    beginResetModel();
    endResetModel();
}

QString RecordTableModel::identifier(int column) const {
    return column >= 0 && column < columns_.size() ? columns_.at(column).identifier : QString();
}

int RecordTableModel::rowCount(const QModelIndex &parent) const {
    return parent.isValid() ? 0 : rowCount_();
}

int RecordTableModel::columnCount(const QModelIndex &parent) const {
    return parent.isValid() ? 0 : static_cast<int>(columns_.size());
}

QVariant RecordTableModel::data(const QModelIndex &index, int role) const {
    // Accessible text gives screen readers the same value the cell shows.
    if (!index.isValid() || (role != Qt::DisplayRole && role != Qt::AccessibleTextRole)) return {};
    return cell_(identifier(index.column()), index.row());
}

QVariant RecordTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    return section >= 0 && section < columns_.size() ? columns_.at(section).title : QVariant();
}

void showRecords(QTableView *view, RecordTableModel *model) {
    view->setModel(model);
    view->setSelectionBehavior(QAbstractItemView::SelectRows);
    view->setSelectionMode(QAbstractItemView::SingleSelection);
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view->verticalHeader()->hide();
    view->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    view->horizontalHeader()->setStretchLastSection(true);
}

int selectedRow(const QTableView *view) {
    const QItemSelectionModel *selection = view->selectionModel();
    if (!selection) return -1;
    // Only rows with every column selected count here. The whole-row selection set by showRecords
    // makes each click select one such row.
    const QModelIndexList rows = selection->selectedRows();
    return rows.isEmpty() ? -1 : rows.first().row();
}

} // namespace sentrel
