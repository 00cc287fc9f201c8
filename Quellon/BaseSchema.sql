-- base.db3: the invoice PDF files the background service has uploaded, one row per invoice
-- (invoice code followed by invoice number). Every value is stored as text.
CREATE TABLE IF NOT EXISTS t_fppdf (
  fpfm   TEXT NOT NULL,
  fpdm   TEXT,
  fphm   TEXT,
  state  TEXT,
  fpfile TEXT
);
CREATE UNIQUE INDEX IF NOT EXISTS ux_t_fppdf_fpfm ON t_fppdf (fpfm);
