// The analyst's tools that live beside the sections: drill-down clicks, notes on time charts and
// the section workbook. Sections add their own cards through the modules named in them.
import './drill.js';
import { loadNotes } from './notes.js';
import { addWorkbookButton } from './workbook.js';

loadNotes();
addWorkbookButton();
