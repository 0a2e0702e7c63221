"""The job API: start a population job from an uploaded table, follow it, fetch its
results, cancel it."""

from __future__ import annotations

import json
import shutil
from pathlib import Path
from typing import Annotated, Any

from fastapi import APIRouter, Depends, File, Form, HTTPException, Query, UploadFile
from fastapi.responses import FileResponse, StreamingResponse
from pydantic import ValidationError

from ...tables import PARQUET_MAGIC
from ..convert import csv_text
from ..dependencies import jobs
from ..jobs import Job, JobManager
from ..schemas import JobOptions

router = APIRouter(tags=["population"])


def _options(text: str) -> dict[str, Any]:
    try:
        given = json.loads(text or "{}")
    except ValueError as e:
        raise HTTPException(422, f"options must be a JSON object, got invalid JSON: {e}") from None
    if not isinstance(given, dict):
        raise HTTPException(422, f"options must be a JSON object, got {type(given).__name__}")
    try:
        options = JobOptions.model_validate(given)
    except ValidationError as e:
        first = e.errors()[0]
        where = ".".join(str(p) for p in first["loc"])
        raise HTTPException(422, f"options.{where}: {first['msg']}") from None
    try:
        return options.arguments()
    except ValueError as e:
        raise HTTPException(422, str(e)) from None


def _store(upload: UploadFile, path: Path) -> str:
    """The upload saved in `path` under a name of our own; its format read from its bytes."""
    head = upload.file.read(4)
    upload.file.seek(0)
    if not head:
        raise HTTPException(422, "file must be a CSV or Parquet table, got an empty file")
    name = "table.parquet" if head == PARQUET_MAGIC else "table.csv"
    with open(path / name, "wb") as out:
        shutil.copyfileobj(upload.file, out)
    return name


@router.post("/api/jobs", status_code=201, summary="Start a population job")
def submit(file: Annotated[UploadFile, File(description="a CSV or Parquet table")],
           options: Annotated[str, Form(description="JSON: model, days, series, keep_days, "
                                                    "scenarios and shared arguments")] = "{}",
           manager: JobManager = Depends(jobs)) -> dict[str, str]:
    arguments = _options(options)
    try:
        job_id, path = manager.new_dir()
    except OverflowError as e:
        raise HTTPException(429, str(e)) from None
    try:
        table = _store(file, path)
    except BaseException:
        shutil.rmtree(path, ignore_errors=True)
        raise
    manager.submit(job_id, path, table, arguments)
    return {"id": job_id}


def _get(manager: JobManager, job_id: str) -> Job:
    job = manager.get(job_id)
    if job is None:
        raise HTTPException(404, f"there is no job {job_id!r}; it may have been cancelled or "
                                 "removed a day after it finished")
    return job


def _finished(manager: JobManager, job_id: str) -> Job:
    job = _get(manager, job_id)
    if job.state != "done":
        raise HTTPException(409, f"job {job_id} is {job.state}; its results come when it is done")
    return job


@router.get("/api/jobs/{job_id}", summary="A job's state, progress and message")
def status(job_id: str, manager: JobManager = Depends(jobs)) -> dict[str, Any]:
    return _get(manager, job_id).status()


@router.get("/api/jobs/{job_id}/summary", summary="Mean, percentiles and shares over time",
            response_model=None)
def summary(job_id: str, format: Annotated[str, Query(pattern="^(json|csv)$")] = "json",
            manager: JobManager = Depends(jobs)) -> Any:
    job = _finished(manager, job_id)
    if format == "csv":
        return FileResponse(job.dir / "summary.csv", media_type="text/csv",
                            filename="summary.csv")
    return json.loads((job.dir / "summary.json").read_text())


def _result_csv(path: Path) -> Any:
    """The Parquet result as CSV text, batch by batch, with formula-safe text cells."""
    import pyarrow.parquet as pq

    f = pq.ParquetFile(path)
    yield csv_text(f.schema_arrow.names, [])
    for batch in f.iter_batches(batch_size=20_000):
        yield csv_text(None, zip(*(c.to_pylist() for c in batch.columns)))


@router.get("/api/jobs/{job_id}/result", summary="The results: one row per individual and day",
            response_model=None)
def result(job_id: str, format: Annotated[str, Query(pattern="^(parquet|csv)$")] = "parquet",
           manager: JobManager = Depends(jobs)) -> Any:
    job = _finished(manager, job_id)
    path = job.dir / "result.parquet"
    if format == "parquet":
        return FileResponse(path, media_type="application/vnd.apache.parquet",
                            filename="result.parquet")
    return StreamingResponse(_result_csv(path), media_type="text/csv",
                             headers={"Content-Disposition": 'attachment; filename="result.csv"'})


@router.delete("/api/jobs/{job_id}", summary="Cancel a job and delete its files")
def cancel(job_id: str, manager: JobManager = Depends(jobs)) -> dict[str, str]:
    if not manager.cancel(job_id):
        raise HTTPException(404, f"there is no job {job_id!r}")
    return {"id": job_id, "state": "cancelled"}

