-- data3.db: the invoices this program issued on the tax disk, one row per request serial number.
-- Every value is stored as text.
CREATE TABLE IF NOT EXISTS t_invoice (
  C_FPQQLSH    TEXT NOT NULL,
  C_FPLXDM     TEXT,
  C_KPLX       TEXT,
  C_XSF_NSRSBH TEXT,
  C_XSF_MC     TEXT,
  C_SKP_NO     TEXT,
  C_FPDM       TEXT,
  C_FPHM       TEXT,
  C_JYM        TEXT,
  C_KPRQ       TEXT,
  C_HYLX       TEXT,
  C_BZ         TEXT,
  C_STATE      TEXT,
  C_IN         TEXT,
  C_DATA       TEXT,
  C_BY1        TEXT,
  C_BY2        TEXT,
  C_BY3        TEXT
);
CREATE UNIQUE INDEX IF NOT EXISTS ux_t_invoice_fpqqlsh ON t_invoice (C_FPQQLSH);
CREATE INDEX IF NOT EXISTS ix_t_invoice_fphm ON t_invoice (C_FPHM);
