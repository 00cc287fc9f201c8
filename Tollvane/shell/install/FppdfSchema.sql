-- base.db3: the invoice PDF files the background service uploaded, one row per invoice.
-- Every value is stored as text.
CREATE TABLE IF NOT EXISTS t_fppdf (
  fpfm   TEXT NOT NULL PRIMARY KEY,
  fpdm   TEXT,
  fphm   TEXT,
  state  TEXT,
  fpfile TEXT
);
