// The players table: rows are files in the states a recording can leave them in, columns
// the independent readers, and each cell says whether that reader reads that file whole, as
// FFmpeg does (the same frame count; for a duration, within a frame of FFmpeg's).
#ifndef VDZ_TESTS_PLAYERS_PLAYERS_TABLE_H
#define VDZ_TESTS_PLAYERS_PLAYERS_TABLE_H

#include <string>
#include <vector>

enum class CellState {
    kPass,
    kFail,
    kAbsent,         // the reader is not installed here
    kNotApplicable,  // the reader says it decodes no such video at all (Chromium and H.265)
};

struct Cell {
    CellState state = CellState::kFail;
    std::string text;    // what the table shows: a count, a duration, "FAIL 159"
    std::string detail;  // what the reader said, against FFmpeg's numbers
};

struct FileState {
    std::string name;  // the row's name: how the file came to be as it is
    std::string path;
};

struct TableRow {
    std::string name;
    std::vector<Cell> cells;  // one per column, in the order of table_columns()
};

const std::vector<std::string>& table_columns();

// Judges every file in every reader; the readers run side by side (they are separate
// programs and only read the files). scratchDir holds the readers' temporary files.
std::vector<TableRow> judge_in_every_reader(const std::vector<FileState>& files, const std::string& scratchDir);

// The table as text, one row a line, a failing cell marked FAIL, and under it what each
// failing cell's reader said.
std::string table_text(const std::string& title, const std::vector<TableRow>& rows);

// The first free box whose payload begins like a box header (size and a four-letter type),
// as "<type> at <offset>"; empty when there is none. A reader that recovers such a box as
// the box it once was reads the file wrong.
std::string free_box_holding_a_box(const std::string& path);

#endif
