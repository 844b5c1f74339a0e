// The task drivers the program's start dispatches to. Each runs on the program-wide edit
// decision list, settings and names of frontEnd(), reports every failure as a record on the
// error stack and returns; the program's start turns the records into the report and exit code.
#pragma once

// EDIT: the list into the destination through the editor.
void runEdit();
// DUMP: the chosen frames (or each entry's IN frame) as image files.
void runDump();
// SCD: the scene changes of the first entry into a frame list (".cut").
void runSceneChangeTask();
// STREAM: the whole list into a RealMedia (".rm") or Windows Media (".wmv") file.
void runRealMediaTask();
void runWindowsMediaTask();
